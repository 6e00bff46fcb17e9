// The fake command service answered to a grpc++ client over TLS.
#include <gtest/gtest.h>

#include <functional>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "fake_control_plane/grpc_client.hpp"
#include "support/fake_control_plane/fake_control_plane.hpp"

namespace velder::fakecp {
namespace {

using namespace std::chrono_literals;
using test::commander_stub;
using test::with_deadline;

std::string trailer(const grpc::ClientContext& ctx, const std::string& key) {
    const auto& md = ctx.GetServerTrailingMetadata();
    auto it = md.find(key);
    return it == md.end() ? std::string("<absent>") : std::string(it->second.data(), it->second.size());
}

class FakeCommander : public ::testing::Test {
protected:
    FakeControlPlane fake;
    std::shared_ptr<grpc::Channel> channel = test::commander_channel(fake);
    std::unique_ptr<korvel::ZarvCommander::Stub> stub = korvel::ZarvCommander::NewStub(channel);
};

TEST_F(FakeCommander, EveryUnaryCallGetsItsScriptedAnswerAndIsRecorded) {
    korvel::PolicyResponse policy;
    policy.set_policy(R"({"id":"d1"})");
    fake.commander().script(Rpc::GetPolicy, GrpcReply::message(policy).trailer("cache-control", "max-age=30"));
    korvel::CredentialsResponse credentials;
    credentials.set_credentials("[]");
    fake.commander().script(Rpc::GetCredentials, GrpcReply::message(credentials).header("cache-control", "max-age=60"));
    korvel::CertificateResponse certificate;
    certificate.set_certificate_chain("-----BEGIN CERTIFICATE-----\n");
    fake.commander().script(Rpc::GetCertificate, GrpcReply::message(certificate));
    korvel::ConfigurationResponse configuration;
    configuration.set_configuration("{}");
    fake.commander().script(Rpc::GetConfiguration, GrpcReply::message(configuration));
    // ReportEvents keeps its default: OK with an empty EventResponse.

    struct Case {
        Rpc rpc;
        std::function<grpc::Status(grpc::ClientContext&)> call;
        std::function<void(const GrpcCall&)> check_request;
    };
    korvel::PolicyResponse policy_out;
    korvel::CredentialsResponse credentials_out;
    korvel::CertificateResponse certificate_out;
    korvel::ConfigurationResponse configuration_out;
    korvel::EventResponse events_out;
    std::vector<Case> cases = {
        {Rpc::GetPolicy,
         [&](grpc::ClientContext& c) {
             korvel::PolicyRequest r;
             r.set_client_request("req");
             r.set_workload_assessment("wa");
             return stub->GetPolicy(&c, r, &policy_out);
         },
         [](const GrpcCall& call) {
             auto r = call.request_as<korvel::PolicyRequest>();
             EXPECT_EQ(r.client_request(), "req");
             EXPECT_EQ(r.workload_assessment(), "wa");
         }},
        {Rpc::GetCredentials,
         [&](grpc::ClientContext& c) {
             korvel::CredentialsRequest r;
             r.set_credentials_request(R"({"credentials":["a"]})");
             return stub->GetCredentials(&c, r, &credentials_out);
         },
         [](const GrpcCall& call) {
             EXPECT_EQ(call.request_as<korvel::CredentialsRequest>().credentials_request(), R"({"credentials":["a"]})");
         }},
        {Rpc::GetCertificate,
         [&](grpc::ClientContext& c) {
             korvel::CertificateRequest r;
             r.set_certificate_signing_request("csr");
             return stub->GetCertificate(&c, r, &certificate_out);
         },
         [](const GrpcCall& call) {
             EXPECT_EQ(call.request_as<korvel::CertificateRequest>().certificate_signing_request(), "csr");
         }},
        {Rpc::GetConfiguration,
         [&](grpc::ClientContext& c) {
             korvel::ConfigurationRequest r;
             r.set_agent_assessment("aa");
             return stub->GetConfiguration(&c, r, &configuration_out);
         },
         [](const GrpcCall& call) {
             EXPECT_EQ(call.request_as<korvel::ConfigurationRequest>().agent_assessment(), "aa");
         }},
        {Rpc::ReportEvents,
         [&](grpc::ClientContext& c) {
             korvel::EventRequests r;
             r.set_events(R"({"count":0,"events":[]})");
             return stub->ReportEvents(&c, r, &events_out);
         },
         [](const GrpcCall& call) {
             EXPECT_EQ(call.request_as<korvel::EventRequests>().events(), R"({"count":0,"events":[]})");
         }},
    };

    std::map<Rpc, std::unique_ptr<grpc::ClientContext>> contexts;
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(method_path(c.rpc)));
        auto& ctx = contexts[c.rpc] = std::make_unique<grpc::ClientContext>();
        with_deadline(*ctx, 30s);
        ctx->AddMetadata("authorization", "Bearer token-" + std::to_string(static_cast<int>(c.rpc)));
        grpc::Status status = c.call(*ctx);
        ASSERT_TRUE(status.ok()) << status.error_message();

        auto calls = fake.commander().calls(c.rpc);
        ASSERT_EQ(calls.size(), 1u);
        const GrpcCall& call = calls[0];
        EXPECT_EQ(call.method, method_path(c.rpc));
        EXPECT_EQ(call.authority, fake.ec_host());  // grpc++ sends the TLS name override
        EXPECT_EQ(call.bearer_token(), "token-" + std::to_string(static_cast<int>(c.rpc)));
        ASSERT_TRUE(call.timeout.has_value());
        EXPECT_GT(*call.timeout, 20s);
        EXPECT_LE(*call.timeout, 31s);  // grpc-timeout is rounded up on the wire
        c.check_request(call);
    }
    EXPECT_EQ(policy_out.policy(), R"({"id":"d1"})");
    EXPECT_EQ(trailer(*contexts[Rpc::GetPolicy], "cache-control"), "max-age=30");
    EXPECT_EQ(credentials_out.credentials(), "[]");
    auto headers = contexts[Rpc::GetCredentials]->GetServerInitialMetadata();
    ASSERT_EQ(headers.count("cache-control"), 1u);
    EXPECT_EQ(headers.find("cache-control")->second, "max-age=60");
    EXPECT_EQ(certificate_out.certificate_chain(), "-----BEGIN CERTIFICATE-----\n");
    EXPECT_EQ(configuration_out.configuration(), "{}");
}

TEST_F(FakeCommander, ErrorStatusesAndMissingMessagesReachTheClient) {
    fake.commander().script(Rpc::GetPolicy, GrpcReply::status(grpc::StatusCode::PERMISSION_DENIED, "no policy"));
    fake.commander().script(Rpc::GetPolicy, GrpcReply::no_message());
    fake.commander().script(Rpc::GetPolicy, GrpcReply::no_message().head_first());
    korvel::PolicyResponse policy;
    policy.set_policy("first");
    fake.commander().script(Rpc::GetPolicy,
                            GrpcReply::message(policy).ending(grpc::StatusCode::UNAVAILABLE, "after message"));

    auto call = [&] {
        grpc::ClientContext ctx;
        with_deadline(ctx, 10s);
        korvel::PolicyResponse out;
        return stub->GetPolicy(&ctx, korvel::PolicyRequest(), &out);
    };
    auto denied = call();
    EXPECT_EQ(denied.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(denied.error_message(), "no policy");
    // grpc++ reports a unary answer without a message as a failure of its own.
    EXPECT_FALSE(call().ok());
    EXPECT_FALSE(call().ok());
    auto late = call();
    EXPECT_EQ(late.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(late.error_message(), "after message");
}

// A P-256 key's CSR for `host` asking for it as a DNS name, and the key's public half in PEM.
std::pair<std::string, std::string> csr_for(const std::string& host) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509_REQ* req = X509_REQ_new();
    X509_REQ_set_pubkey(req, key);
    X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, ("DNS:" + host).c_str()));
    X509_REQ_add_extensions(req, exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    X509_REQ_sign(req, key, EVP_sha256());
    auto pem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<std::size_t>(n));
        BIO_free(bio);
        return out;
    };
    std::string csr = pem([&](BIO* b) { PEM_write_bio_X509_REQ(b, req); });
    std::string pub = pem([&](BIO* b) { PEM_write_bio_PUBKEY(b, key); });
    X509_REQ_free(req);
    EVP_PKEY_free(key);
    return {csr, pub};
}

TEST_F(FakeCommander, GetCertificateSignsTheRequestsCsrWithTheFakesCa) {
    const auto [csr, pub] = csr_for("api.example.test");
    korvel::CertificateRequest request;
    request.set_certificate_signing_request(csr);
    korvel::CertificateResponse out;
    grpc::ClientContext ctx;
    with_deadline(ctx, 10s);
    ASSERT_TRUE(stub->GetCertificate(&ctx, request, &out).ok());

    // Leaf first, then the CA; the leaf carries the request's key and name
    // and chains to the fake's CA.
    const std::string& chain = out.certificate_chain();
    ASSERT_TRUE(chain.ends_with(fake.ca().certificate_pem())) << chain;
    BIO* bio = BIO_new_mem_buf(chain.data(), static_cast<int>(chain.size()));
    X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(X509_check_host(leaf, "api.example.test", 0, 0, nullptr), 1);
    BIO* key_out = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(key_out, X509_get0_pubkey(leaf));
    char* data = nullptr;
    const long n = BIO_get_mem_data(key_out, &data);
    EXPECT_EQ(std::string(data, static_cast<std::size_t>(n)), pub);
    BIO_free(key_out);
    BIO* ca_bio = BIO_new_mem_buf(fake.ca().certificate_pem().data(), -1);
    X509* ca = PEM_read_bio_X509(ca_bio, nullptr, nullptr, nullptr);
    BIO_free(ca_bio);
    EXPECT_EQ(X509_verify(leaf, X509_get0_pubkey(ca)), 1);
    X509_free(ca);
    X509_free(leaf);

    // A CSR that is none is refused; a one-shot reply still comes first.
    grpc::ClientContext bad_ctx;
    with_deadline(bad_ctx, 10s);
    request.set_certificate_signing_request("not a CSR");
    EXPECT_EQ(stub->GetCertificate(&bad_ctx, request, &out).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    fake.commander().script(Rpc::GetCertificate, GrpcReply::status(grpc::StatusCode::UNAVAILABLE, "down"));
    grpc::ClientContext scripted_ctx;
    with_deadline(scripted_ctx, 10s);
    request.set_certificate_signing_request(csr);
    EXPECT_EQ(stub->GetCertificate(&scripted_ctx, request, &out).error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(FakeCommander, AResponderAnswersFromTheRequestAndMayCallBackIntoTheServer) {
    fake.commander().set_responder(Rpc::GetPolicy, [this](const GrpcCall& call) {
        const auto n = fake.commander().calls(Rpc::GetPolicy).size();
        return FakeControlPlane::policy_reply(call.request_as<korvel::PolicyRequest>().client_request() + "#" +
                                                  std::to_string(n),
                                              30);
    });
    auto ask = [&](const std::string& text, korvel::PolicyResponse& out) {
        grpc::ClientContext ctx;
        with_deadline(ctx, 10s);
        korvel::PolicyRequest request;
        request.set_client_request(text);
        auto status = stub->GetPolicy(&ctx, request, &out);
        EXPECT_EQ(trailer(ctx, "cache-control"), "max-age=30");
        return status;
    };
    korvel::PolicyResponse out;
    ASSERT_TRUE(ask("a", out).ok());
    EXPECT_EQ(out.policy(), "a#1");
    ASSERT_TRUE(ask("b", out).ok());
    EXPECT_EQ(out.policy(), "b#2");
    fake.commander().set_responder(Rpc::GetPolicy, {});
    grpc::ClientContext ctx;
    with_deadline(ctx, 10s);
    ASSERT_TRUE(stub->GetPolicy(&ctx, korvel::PolicyRequest(), &out).ok());
    EXPECT_EQ(out.policy(), "");
}

TEST_F(FakeCommander, MessagesUpToTheDefaultLimitPassAndOneByteMoreDoesNot) {
    constexpr std::size_t limit = 4 * 1024 * 1024;
    fake.commander().script(Rpc::GetPolicy, GrpcReply::raw(text_message_of_size(limit)));
    fake.commander().script(Rpc::GetPolicy, GrpcReply::raw(text_message_of_size(limit + 1)));

    grpc::ClientContext at_limit;
    korvel::PolicyResponse out;
    ASSERT_TRUE(stub->GetPolicy(&at_limit, korvel::PolicyRequest(), &out).ok());
    EXPECT_EQ(out.ByteSizeLong(), limit);

    grpc::ClientContext over_limit;
    EXPECT_EQ(stub->GetPolicy(&over_limit, korvel::PolicyRequest(), &out).error_code(),
              grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST_F(FakeCommander, DelayedAnswerRunsIntoTheClientDeadline) {
    // Connected beforehand, so that the deadline is spent waiting for the answer.
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 30s));
    fake.commander().script(Rpc::GetPolicy, GrpcReply::no_message().after(30s));
    grpc::ClientContext ctx;
    // Generous enough that a loaded machine still delivers the call first.
    with_deadline(ctx, 5s);
    korvel::PolicyResponse out;
    EXPECT_EQ(stub->GetPolicy(&ctx, korvel::PolicyRequest(), &out).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    ASSERT_TRUE(fake.commander().wait_for_calls(Rpc::GetPolicy, 1, 10s));
    auto calls = fake.commander().calls(Rpc::GetPolicy);
    ASSERT_TRUE(calls[0].timeout.has_value());
    EXPECT_LE(*calls[0].timeout, 6s);
}

TEST_F(FakeCommander, CommandStreamOpensAtOncePushesAndFinishes) {
    grpc::ClientContext ctx;
    korvel::CommandRequest request;
    request.set_agent_assessment(R"({"version":"1.0.0"})");
    auto reader = stub->GetCommands(&ctx, request);
    // The head arrives before any command.
    reader->WaitForInitialMetadata();

    auto stream = fake.commander().next_stream(5s);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->call().request_as<korvel::CommandRequest>().agent_assessment(), R"({"version":"1.0.0"})");
    EXPECT_FALSE(stream->call().timeout.has_value());
    EXPECT_EQ(fake.commander().open_stream_count(), 1u);

    korvel::CommandResponse get_configuration;
    get_configuration.set_command(korvel::GET_CONFIGURATION);
    ASSERT_TRUE(stream->push(get_configuration));
    ASSERT_TRUE(stream->push_raw(std::string("\x08\x07", 2)));  // a command number without a name

    korvel::CommandResponse received;
    ASSERT_TRUE(reader->Read(&received));
    EXPECT_EQ(received.command(), korvel::GET_CONFIGURATION);
    ASSERT_TRUE(reader->Read(&received));
    EXPECT_EQ(static_cast<int>(received.command()), 7);

    stream->finish(grpc::StatusCode::UNAVAILABLE, "going away", {{"cache-control", "no-cache"}});
    EXPECT_FALSE(reader->Read(&received));
    auto status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "going away");
    EXPECT_EQ(trailer(ctx, "cache-control"), "no-cache");
    EXPECT_TRUE(stream->wait_until_over(5s));
    EXPECT_FALSE(stream->push(get_configuration));
    EXPECT_EQ(fake.commander().open_stream_count(), 0u);
}

TEST_F(FakeCommander, SilentStreamSeesTheClientGo) {
    grpc::ClientContext ctx;
    auto reader = stub->GetCommands(&ctx, korvel::CommandRequest());
    reader->WaitForInitialMetadata();
    auto stream = fake.commander().next_stream(5s);
    ASSERT_NE(stream, nullptr);
    EXPECT_FALSE(stream->over());

    ctx.TryCancel();
    EXPECT_TRUE(stream->wait_until_over(5s));
    EXPECT_TRUE(stream->cancelled());
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(FakeCommander, StopEndsOpenStreamsAndStartServesAgainOnTheSamePort) {
    grpc::ClientContext stream_ctx;
    auto reader = stub->GetCommands(&stream_ctx, korvel::CommandRequest());
    reader->WaitForInitialMetadata();
    ASSERT_NE(fake.commander().next_stream(5s), nullptr);

    auto port = fake.commander().port();
    fake.commander().stop();
    korvel::CommandResponse received;
    EXPECT_FALSE(reader->Read(&received));
    EXPECT_FALSE(reader->Finish().ok());

    grpc::ClientContext down;
    with_deadline(down, 2s);
    korvel::EventResponse out;
    EXPECT_EQ(stub->ReportEvents(&down, korvel::EventRequests(), &out).error_code(), grpc::StatusCode::UNAVAILABLE);

    fake.commander().start();
    EXPECT_EQ(fake.commander().port(), port);
    auto fresh = commander_stub(fake);
    grpc::ClientContext up;
    with_deadline(up, 10s);
    EXPECT_TRUE(fresh->ReportEvents(&up, korvel::EventRequests(), &out).ok());
}

}  // namespace
}  // namespace velder::fakecp
