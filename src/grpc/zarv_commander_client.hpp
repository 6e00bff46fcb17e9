#pragma once
// The typed client of the command service `korvel.ZarvCommander`: one
// operation per method, over a Channel and optional call credentials (the
// bearer layer). It adds only the gRPC mechanics: it sets no deadline of its
// own, logs nothing and never retries.
//
//   ZarvCommanderClient client(channel, bearer);
//   Request<korvel::PolicyRequest> req(std::move(msg));
//   req.set_timeout(30s);
//   auto r = co_await client.get_policy(std::move(req));   // Response (metadata + message) or Status
//   r->metadata.get("cache-control");                      // from the head or the trailers
//
// Every failure is a Status:
//   readiness failed                 Unknown, "Service was not ready: " + the error chain (nothing sent)
//   credentials failed               Unknown, their text (nothing sent)
//   transport failure                Unavailable (connection lost), Cancelled/Internal/... (stream reset)
//   deadline passed                  DeadlineExceeded, "Deadline Exceeded"
//   server status                    the server's code and percent-decoded message
//   no message in a unary response   Internal, "Missing response message."
//   message does not decode          Internal, naming the message and field
//   message over 4 MiB               OutOfRange, the found length and the limit
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "grpc/call_credentials.hpp"
#include "grpc/channel.hpp"
#include "grpc/message_codec.hpp"
#include "grpc/metadata.hpp"
#include "grpc/status.hpp"
#include "korvel/zarv_commander.pb.h"

namespace velder::grpc {

inline constexpr const char* kMissingResponseMessage = "Missing response message.";
inline constexpr const char* kServiceNotReady = "Service was not ready: ";

template <class M>
struct Request {
    Metadata metadata;
    M message;
    // Sent as grpc-timeout; the call ends with DeadlineExceeded when it passes.
    std::optional<std::chrono::nanoseconds> timeout;

    Request() = default;
    explicit Request(M m) : message(std::move(m)) {}
    Request& set_timeout(std::chrono::nanoseconds t) {
        timeout = t;
        return *this;
    }
};

// A unary response: the head's and the trailers' fields (head first), and
// the first message. For a stream: the head's fields and the stream.
template <class M>
struct Response {
    Metadata metadata;
    M message;
};

// The messages of a server-streaming response. next() gives each decoded
// message, then none at the end (status OK), or a Status: the server's
// non-OK status, a transport failure, or Internal for a message that does not
// decode. After none or a Status the stream is over and gives none.
template <class M>
class ResponseStream {
public:
    ResponseStream() = default;
    explicit ResponseStream(CallStream call) : call_(std::move(call)) {}

    boost::asio::awaitable<tl::expected<std::optional<M>, Status>> next() {
        auto raw = co_await call_.next_message();
        if (!raw) co_return tl::make_unexpected(std::move(raw.error()));
        if (!*raw) co_return std::optional<M>();
        M message;
        if (auto error = decode_message(**raw, message)) {
            call_ = CallStream();  // resets the stream
            co_return tl::make_unexpected(Status(StatusCode::Internal, std::move(error->description)));
        }
        co_return std::optional<M>(std::move(message));
    }

    // The trailers' fields once next() gave none.
    const Metadata& trailers() const noexcept { return call_.trailers(); }

private:
    CallStream call_;
};

template <class M>
using UnaryResult = tl::expected<Response<M>, Status>;

// A request its caller encoded and framed itself (framing.hpp): the event
// batch is laid out straight in its frame, without a message to copy from.
struct FramedRequest {
    Metadata metadata;
    // The 5-byte prefix, then the encoded message: sent without a copy, and
    // left unchanged by its owner until the call is over.
    std::shared_ptr<const std::string> message;
    std::optional<std::chrono::nanoseconds> timeout;
};

// The six calls, in the service's order. Each takes its own request and
// completes with a response or a Status; the calls are independent.
class ZarvCommanding {
public:
    virtual ~ZarvCommanding() = default;

    virtual boost::asio::awaitable<UnaryResult<ResponseStream<korvel::CommandResponse>>> get_commands(
        Request<korvel::CommandRequest> request) = 0;
    virtual boost::asio::awaitable<UnaryResult<korvel::ConfigurationResponse>> get_configuration(
        Request<korvel::ConfigurationRequest> request) = 0;
    virtual boost::asio::awaitable<UnaryResult<korvel::PolicyResponse>> get_policy(
        Request<korvel::PolicyRequest> request) = 0;
    virtual boost::asio::awaitable<UnaryResult<korvel::CredentialsResponse>> get_credentials(
        Request<korvel::CredentialsRequest> request) = 0;
    virtual boost::asio::awaitable<UnaryResult<korvel::CertificateResponse>> get_certificate(
        Request<korvel::CertificateRequest> request) = 0;
    virtual boost::asio::awaitable<UnaryResult<korvel::EventResponse>> report_events(
        Request<korvel::EventRequests> request) = 0;
    // report_events with an EventRequests its caller framed. Unless a client
    // sends the frame as it is, the message is decoded (as the server would
    // decode it) and given to report_events; a frame that does not decode
    // fails with Internal.
    virtual boost::asio::awaitable<UnaryResult<korvel::EventResponse>> report_framed_events(FramedRequest request);
};

namespace method {
inline constexpr const char* kGetCommands = "/korvel.ZarvCommander/GetCommands";
inline constexpr const char* kGetConfiguration = "/korvel.ZarvCommander/GetConfiguration";
inline constexpr const char* kGetPolicy = "/korvel.ZarvCommander/GetPolicy";
inline constexpr const char* kGetCredentials = "/korvel.ZarvCommander/GetCredentials";
inline constexpr const char* kGetCertificate = "/korvel.ZarvCommander/GetCertificate";
inline constexpr const char* kReportEvents = "/korvel.ZarvCommander/ReportEvents";
}  // namespace method

class ZarvCommanderClient final : public ZarvCommanding {
public:
    // Cheap: shares the channel's connection and the credentials.
    explicit ZarvCommanderClient(Channel channel, std::shared_ptr<CallCredentials> credentials = nullptr)
        : channel_(std::move(channel)), credentials_(std::move(credentials)) {}

    boost::asio::awaitable<UnaryResult<ResponseStream<korvel::CommandResponse>>> get_commands(
        Request<korvel::CommandRequest> request) override;
    boost::asio::awaitable<UnaryResult<korvel::ConfigurationResponse>> get_configuration(
        Request<korvel::ConfigurationRequest> request) override;
    boost::asio::awaitable<UnaryResult<korvel::PolicyResponse>> get_policy(
        Request<korvel::PolicyRequest> request) override;
    boost::asio::awaitable<UnaryResult<korvel::CredentialsResponse>> get_credentials(
        Request<korvel::CredentialsRequest> request) override;
    boost::asio::awaitable<UnaryResult<korvel::CertificateResponse>> get_certificate(
        Request<korvel::CertificateRequest> request) override;
    boost::asio::awaitable<UnaryResult<korvel::EventResponse>> report_events(
        Request<korvel::EventRequests> request) override;
    boost::asio::awaitable<UnaryResult<korvel::EventResponse>> report_framed_events(FramedRequest request) override;

    // The same mechanics for any unary or server-streaming method. `request`
    // and `response` are by reference (a protobuf message is abstract): callers
    // co_await at once and own both for the whole call.
    boost::asio::awaitable<tl::expected<Metadata, Status>> unary(std::string path, Metadata metadata,
                                                                 const google::protobuf::Message& request,
                                                                 std::optional<std::chrono::nanoseconds> timeout,
                                                                 google::protobuf::Message& response);
    boost::asio::awaitable<tl::expected<CallStream, Status>> server_streaming(
        std::string path, Metadata metadata, const google::protobuf::Message& request,
        std::optional<std::chrono::nanoseconds> timeout);
    // The same with the request framed by the caller (as in FramedRequest).
    boost::asio::awaitable<tl::expected<Metadata, Status>> unary_framed(std::string path, Metadata metadata,
                                                                        std::shared_ptr<const std::string> framed,
                                                                        std::optional<std::chrono::nanoseconds> timeout,
                                                                        google::protobuf::Message& response);
    boost::asio::awaitable<tl::expected<CallStream, Status>> start_framed(
        std::string path, Metadata metadata, std::shared_ptr<const std::string> framed,
        std::optional<std::chrono::nanoseconds> timeout);

private:
    template <class Resp, class Req>
    boost::asio::awaitable<UnaryResult<Resp>> typed_unary(const char* path, Request<Req> request) {
        Response<Resp> response;
        auto metadata =
            co_await unary(path, std::move(request.metadata), request.message, request.timeout, response.message);
        if (!metadata) co_return tl::make_unexpected(std::move(metadata.error()));
        response.metadata = std::move(*metadata);
        co_return response;
    }

    Channel channel_;
    std::shared_ptr<CallCredentials> credentials_;
};

}  // namespace velder::grpc
