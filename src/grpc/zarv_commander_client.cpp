#include "grpc/zarv_commander_client.hpp"

#include "grpc/framing.hpp"

namespace velder::grpc {

namespace asio = boost::asio;

asio::awaitable<UnaryResult<korvel::EventResponse>> ZarvCommanding::report_framed_events(FramedRequest request) {
    const std::string_view frame = request.message ? std::string_view(*request.message) : std::string_view();
    std::uint64_t length = 0;
    for (std::size_t i = 1; i < 5 && i < frame.size(); ++i) length = (length << 8) | static_cast<unsigned char>(frame[i]);
    Request<korvel::EventRequests> decoded;
    if (frame.size() < 5 || frame[0] != 0 || length != frame.size() - 5 ||
        !decoded.message.ParseFromArray(frame.data() + 5, static_cast<int>(length))) {
        co_return tl::make_unexpected(Status(StatusCode::Internal, "cannot decode the framed EventRequests"));
    }
    decoded.metadata = std::move(request.metadata);
    decoded.timeout = request.timeout;
    co_return co_await report_events(std::move(decoded));
}

asio::awaitable<tl::expected<CallStream, Status>> ZarvCommanderClient::server_streaming(
    std::string path, Metadata metadata, const google::protobuf::Message& request,
    std::optional<std::chrono::nanoseconds> timeout) {
    co_return co_await start_framed(std::move(path), std::move(metadata),
                                    std::make_shared<const std::string>(framed_message(request)), timeout);
}

asio::awaitable<tl::expected<CallStream, Status>> ZarvCommanderClient::start_framed(
    std::string path, Metadata metadata, std::shared_ptr<const std::string> framed,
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
    start.message = std::move(framed);
    start.timeout = timeout;
    co_return co_await channel_.start_call(std::move(start));
}

asio::awaitable<tl::expected<Metadata, Status>> ZarvCommanderClient::unary(
    std::string path, Metadata metadata, const google::protobuf::Message& request,
    std::optional<std::chrono::nanoseconds> timeout, google::protobuf::Message& response) {
    co_return co_await unary_framed(std::move(path), std::move(metadata),
                                    std::make_shared<const std::string>(framed_message(request)), timeout, response);
}

asio::awaitable<tl::expected<Metadata, Status>> ZarvCommanderClient::unary_framed(
    std::string path, Metadata metadata, std::shared_ptr<const std::string> framed,
    std::optional<std::chrono::nanoseconds> timeout, google::protobuf::Message& response) {
    auto call = co_await start_framed(std::move(path), std::move(metadata), std::move(framed), timeout);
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

asio::awaitable<UnaryResult<korvel::EventResponse>> ZarvCommanderClient::report_framed_events(FramedRequest request) {
    Response<korvel::EventResponse> response;
    auto metadata = co_await unary_framed(method::kReportEvents, std::move(request.metadata),
                                          std::move(request.message), request.timeout, response.message);
    if (!metadata) co_return tl::make_unexpected(std::move(metadata.error()));
    response.metadata = std::move(*metadata);
    co_return response;
}

}  // namespace velder::grpc
