#include "grpc/zarv_commander_client.hpp"

#include "grpc/framing.hpp"

namespace velder::grpc {

namespace asio = boost::asio;

asio::awaitable<tl::expected<CallStream, Status>> ZarvCommanderClient::server_streaming(
    std::string path, Metadata metadata, const google::protobuf::Message& request,
    std::optional<std::chrono::nanoseconds> timeout) {
    if (auto ready = co_await channel_.ready(); !ready) {
        Status status(StatusCode::Unknown, kServiceNotReady + base::format_error_chain(*ready.error()));
        status.with_source(ready.error());
        co_return tl::make_unexpected(std::move(status));
    }
    if (credentials_) {
        if (auto applied = co_await credentials_->apply(metadata); !applied) {
            co_return tl::make_unexpected(Status(StatusCode::Unknown, std::move(applied.error())));
        }
    }
    CallStart start;
    start.path = std::move(path);
    start.metadata = std::move(metadata);
    start.message = framed_message(request);
    start.timeout = timeout;
    co_return co_await channel_.start_call(std::move(start));
}

asio::awaitable<tl::expected<Metadata, Status>> ZarvCommanderClient::unary(
    std::string path, Metadata metadata, const google::protobuf::Message& request,
    std::optional<std::chrono::nanoseconds> timeout, google::protobuf::Message& response) {
    auto call = co_await server_streaming(std::move(path), std::move(metadata), request, timeout);
    if (!call) co_return tl::make_unexpected(std::move(call.error()));

    auto first = co_await call->next_message();
    if (!first) co_return tl::make_unexpected(std::move(first.error()));
    if (!*first) {
        Metadata all = call->head();
        all.extend(call->trailers());
        co_return tl::make_unexpected(Status(StatusCode::Internal, kMissingResponseMessage, std::move(all)));
    }
    if (auto error = decode_message(**first, response)) {
        co_return tl::make_unexpected(Status(StatusCode::Internal, std::move(error->description)));
    }
    // Further messages are read up to the trailers and dropped, but must decode.
    std::unique_ptr<google::protobuf::Message> scratch(response.New());
    for (;;) {
        auto next = co_await call->next_message();
        if (!next) co_return tl::make_unexpected(std::move(next.error()));
        if (!*next) break;
        if (auto error = decode_message(**next, *scratch)) {
            co_return tl::make_unexpected(Status(StatusCode::Internal, std::move(error->description)));
        }
    }
    Metadata all = call->head();
    all.extend(call->trailers());
    co_return all;
}

asio::awaitable<UnaryResult<ResponseStream<korvel::CommandResponse>>> ZarvCommanderClient::get_commands(
    Request<korvel::CommandRequest> request) {
    auto call = co_await server_streaming(method::kGetCommands, std::move(request.metadata), request.message,
                                          request.timeout);
    if (!call) co_return tl::make_unexpected(std::move(call.error()));
    Response<ResponseStream<korvel::CommandResponse>> response;
    response.metadata = call->head();
    response.message = ResponseStream<korvel::CommandResponse>(std::move(*call));
    co_return response;
}

asio::awaitable<UnaryResult<korvel::ConfigurationResponse>> ZarvCommanderClient::get_configuration(
    Request<korvel::ConfigurationRequest> request) {
    co_return co_await typed_unary<korvel::ConfigurationResponse>(method::kGetConfiguration, std::move(request));
}

asio::awaitable<UnaryResult<korvel::PolicyResponse>> ZarvCommanderClient::get_policy(
    Request<korvel::PolicyRequest> request) {
    co_return co_await typed_unary<korvel::PolicyResponse>(method::kGetPolicy, std::move(request));
}

asio::awaitable<UnaryResult<korvel::CredentialsResponse>> ZarvCommanderClient::get_credentials(
    Request<korvel::CredentialsRequest> request) {
    co_return co_await typed_unary<korvel::CredentialsResponse>(method::kGetCredentials, std::move(request));
}

asio::awaitable<UnaryResult<korvel::CertificateResponse>> ZarvCommanderClient::get_certificate(
    Request<korvel::CertificateRequest> request) {
    co_return co_await typed_unary<korvel::CertificateResponse>(method::kGetCertificate, std::move(request));
}

asio::awaitable<UnaryResult<korvel::EventResponse>> ZarvCommanderClient::report_events(
    Request<korvel::EventRequests> request) {
    co_return co_await typed_unary<korvel::EventResponse>(method::kReportEvents, std::move(request));
}

}  // namespace velder::grpc
