#pragma once
// What the fake command service answers to one call, and what it recorded of
// the call. Replies are byte-exact: any number of messages (none, two, ones
// that do not decode, ones above the 4 MiB limit), any status, header and
// trailer metadata, a trailers-only answer, a delay, or a stream kept open.
#include <google/protobuf/message_lite.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velder::fakecp {

enum class Rpc { GetCommands, GetConfiguration, GetPolicy, GetCredentials, GetCertificate, ReportEvents };

inline constexpr Rpc kAllRpcs[] = {Rpc::GetCommands,    Rpc::GetConfiguration, Rpc::GetPolicy,
                                   Rpc::GetCredentials, Rpc::GetCertificate,   Rpc::ReportEvents};

// "/korvel.ZarvCommander/GetPolicy" and so on.
std::string_view method_path(Rpc rpc);
std::optional<Rpc> rpc_from_path(std::string_view path);

using Metadata = std::vector<std::pair<std::string, std::string>>;

struct GrpcReply {
    std::chrono::milliseconds delay{0};  // before anything is sent; a cancelled call stops waiting
    Metadata headers;                    // initial metadata
    bool send_head = false;              // send the head on its own first, even without messages
    std::vector<std::string> messages;   // encoded messages, one gRPC frame each
    ::grpc::StatusCode code = ::grpc::StatusCode::OK;
    std::string status_message;
    Metadata trailers;
    bool keep_open = false;  // after the messages, wait for CommandStream pushes (see CommanderServer)

    // OK with one message.
    static GrpcReply message(const google::protobuf::MessageLite& m);
    // OK with one message of exactly these bytes.
    static GrpcReply raw(std::string bytes);
    // A status with no head and no message: a trailers-only response.
    static GrpcReply status(::grpc::StatusCode code, std::string message);
    // OK without any message, trailers-only unless head_first() is added.
    static GrpcReply no_message();
    // Sends the head at once and stays open; for GetCommands.
    static GrpcReply open_stream();

    GrpcReply& then(const google::protobuf::MessageLite& m);
    GrpcReply& then_raw(std::string bytes);
    GrpcReply& header(std::string key, std::string value);
    GrpcReply& trailer(std::string key, std::string value);
    GrpcReply& head_first();
    GrpcReply& after(std::chrono::milliseconds wait);
    GrpcReply& ending(::grpc::StatusCode code, std::string message);
};

struct GrpcCall {
    Rpc rpc{};
    std::string method;     // the request's path
    std::string authority;  // :authority
    Metadata metadata;      // client metadata as grpc++ hands it over (authorization, user-agent, ...)
    // Time left until the call's deadline when it arrived; none without grpc-timeout.
    std::optional<std::chrono::milliseconds> timeout;
    std::string request;  // bytes of the first request message
    bool request_received = false;

    std::optional<std::string> metadata_value(std::string_view key) const;
    // The token after "Bearer " in authorization, when present.
    std::optional<std::string> bearer_token() const;
    template <class M>
    M request_as() const {
        M m;
        m.ParseFromString(request);
        return m;
    }
};

// Encoded bytes of a message whose only field is text field 1, `total` bytes
// long in all (at least 2): the 4 MiB limit's edge in a valid PolicyResponse,
// CredentialsResponse, ... .
std::string text_message_of_size(std::size_t total);

}  // namespace velder::fakecp
