#pragma once
// Credentials added to every call after the channel is ready and before the
// request leaves. A failure ends the call with status Unknown and the
// failure's text, and nothing is sent.
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "grpc/metadata.hpp"

namespace velder::grpc {

class CallCredentials {
public:
    virtual ~CallCredentials() = default;
    // Adds to the call's own `metadata`, which the caller holds while it
    // co_awaits this at once.
    virtual boost::asio::awaitable<tl::expected<void, std::string>> apply(Metadata& metadata) = 0;
};

// `authorization: Bearer <token>`, replacing any authorization the request
// carried, with the token from `source` (asked once per call).
class BearerCredentials final : public CallCredentials {
public:
    using TokenSource = std::function<boost::asio::awaitable<tl::expected<std::string, std::string>>()>;

    explicit BearerCredentials(TokenSource source) : source_(std::move(source)) {}

    boost::asio::awaitable<tl::expected<void, std::string>> apply(Metadata& metadata) override {
        auto token = co_await source_();
        if (!token) co_return tl::make_unexpected(std::move(token.error()));
        metadata.set("authorization", "Bearer " + *token);
        co_return tl::expected<void, std::string>{};
    }

private:
    TokenSource source_;
};

}  // namespace velder::grpc
