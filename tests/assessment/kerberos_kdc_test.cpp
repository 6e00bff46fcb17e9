// A Kerberos round trip with a real KDC: a temporary realm made with
// kdb5_util and kadmin.local, krb5kdc on loopback, the agent's default
// initiator credentials from a client keytab, and a scripted Mostrin that
// accepts the token with gss_accept_sec_context and answers with its own.
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "assessment/assessment_test_support.hpp"
#include "assessment/gathering.hpp"
#include "logging/capture.hpp"
#include "net/base64.hpp"
#include "support/fake_control_plane/https_server.hpp"
#include "support/fake_control_plane/process.hpp"
#include "support/fake_control_plane/temp_folder.hpp"

namespace velder::assessment {
namespace {

using namespace std::chrono_literals;
using fakecp::HttpReply;

constexpr const char* kRealm = "VELDER.TEST";

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The Mostrin's side: accept the agent's token and answer with the reply token.
std::optional<std::string> accept_token(const std::string& token) {
    OM_uint32 minor = 0;
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_buffer_desc input{token.size(), const_cast<char*>(token.data())};
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    const OM_uint32 major = gss_accept_sec_context(&minor, &context, GSS_C_NO_CREDENTIAL, &input,
                                                   GSS_C_NO_CHANNEL_BINDINGS, nullptr, nullptr, &output, nullptr,
                                                   nullptr, nullptr);
    std::optional<std::string> reply;
    if (major == GSS_S_COMPLETE) reply = std::string(static_cast<const char*>(output.value), output.length);
    gss_release_buffer(&minor, &output);
    if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    return reply;
}

TEST(KerberosKdc, RoundTripPutsTheMostrinsDocumentIntoTheAssessment) {
    if (!std::filesystem::exists("/usr/sbin/krb5kdc") || !std::filesystem::exists("/usr/sbin/kdb5_util")) {
        GTEST_SKIP() << "krb5-kdc is not installed";
    }
    fakecp::TempFolder folder("velder-kdc");
    const auto dir = folder.path();
    const std::uint16_t kdc_port = free_port();
    std::ofstream(dir / "kdc.conf") << "[kdcdefaults]\n kdc_ports = " << kdc_port << "\n kdc_tcp_ports = " << kdc_port
                                    << "\n[realms]\n " << kRealm << " = {\n  database_name = " << (dir / "principal").string()
                                    << "\n  key_stash_file = " << (dir / "stash").string()
                                    << "\n  acl_file = " << (dir / "kadm5.acl").string() << "\n }\n";
    std::ofstream(dir / "krb5.conf") << "[libdefaults]\n default_realm = " << kRealm
                                     << "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n rdns = false\n"
                                        " dns_canonicalize_hostname = false\n udp_preference_limit = 1\n[realms]\n "
                                     << kRealm << " = {\n  kdc = 127.0.0.1:" << kdc_port << "\n }\n";
    ::setenv("KRB5_CONFIG", (dir / "krb5.conf").c_str(), 1);
    ::setenv("KRB5_KDC_PROFILE", (dir / "kdc.conf").c_str(), 1);
    auto run = [](std::vector<std::string> argv) {
        auto r = fakecp::run_process(argv, 60s);
        EXPECT_EQ(r.exit_code, 0) << argv[0] << " " << r.out << r.err;
    };
    run({"/usr/sbin/kdb5_util", "create", "-s", "-r", kRealm, "-P", "master-password-for-tests"});
    const std::string client_tab = (dir / "client.keytab").string();
    const std::string http_tab = (dir / "http.keytab").string();
    run({"/usr/sbin/kadmin.local", "-r", kRealm, "-q", "addprinc -randkey agent"});
    run({"/usr/sbin/kadmin.local", "-r", kRealm, "-q", "addprinc -randkey HTTP/127.0.0.1"});
    run({"/usr/sbin/kadmin.local", "-r", kRealm, "-q", "ktadd -k " + client_tab + " agent"});
    run({"/usr/sbin/kadmin.local", "-r", kRealm, "-q", "ktadd -k " + http_tab + " HTTP/127.0.0.1"});

    const pid_t kdc = ::fork();
    if (kdc == 0) {
        ::execl("/usr/sbin/krb5kdc", "krb5kdc", "-n", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(kdc, 0);
    struct StopKdc {
        pid_t pid;
        ~StopKdc() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } stop{kdc};
    while (!accepts_connections(kdc_port)) {
        ASSERT_EQ(::waitpid(kdc, nullptr, WNOHANG), 0) << "krb5kdc exited";
        ::usleep(20'000);
    }

    ::setenv("KRB5_CLIENT_KTNAME", client_tab.c_str(), 1);
    ::setenv("KRB5CCNAME", "MEMORY:", 1);
    ::setenv("KRB5_KTNAME", http_tab.c_str(), 1);

    const std::string document = net::base64_encode(std::string_view(R"({"expiresAt":4102444800})"));
    auto mostrin = fakecp::HttpsServer::plain_http();
    mostrin.start();
    mostrin.set_handler("GET", "/api/v1/attested-document/kerberos", [&document](const fakecp::HttpRecord& r) {
        const auto auth = r.header("authorization").value_or("");
        if (!auth.starts_with("Negotiate ")) return HttpReply::with_status(401);
        auto token = net::base64_decode(auth.substr(10));
        if (!token) return HttpReply::with_status(400);
        auto reply = accept_token(*token);
        if (!reply) return HttpReply::with_status(403);
        return HttpReply::json(R"({"document":")" + document + R"(","signature":"mostrin-signature"})")
            .header("WWW-Authenticate", "Negotiate " + net::base64_encode(std::string_view(*reply)));
    });

    // The Mostrin fake accepts the token on loopback; the 200 ms production
    // limit is not what this test is about.
    test::LongMetadataTimeLimit long_limit;
    runtime::Runtime rt({.worker_threads = 2});
    test::ManualClocks clocks;
    types::AssessmentSettings settings;
    settings.kerberos_attestation_enabled = true;
    settings.mostrin_url = *net::Url::parse("http://127.0.0.1:" + std::to_string(mostrin.port()) + "/");
    logging::CapturedLines log(logging::Level::info);
    auto agent = test::run(rt, gather_agent_assessment(test::gatherer_on(std::nullopt, clocks, std::nullopt),
                                                       new_assessment_cache(), settings, {}));
    std::string lines;
    for (const auto& m : log.messages()) lines += m + "\n";
    ASSERT_TRUE(agent.korvel_zarv && agent.korvel_zarv->kerberos) << lines;
    EXPECT_EQ(agent.korvel_zarv->kerberos->document, document);
    EXPECT_EQ(agent.korvel_zarv->kerberos->signature, "mostrin-signature");
}

}  // namespace
}  // namespace velder::assessment
