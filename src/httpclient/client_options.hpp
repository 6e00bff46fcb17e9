#pragma once
// Settings of one HttpClient. Environment proxy variables are never read.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace velder::httpclient {

inline constexpr std::size_t kDefaultMaxRedirects = 10;
inline constexpr std::size_t kDefaultMaxBodyBytes = 64 * 1024 * 1024;

struct ClientOptions {
    // Bounds a whole exchange: resolution, connection, every redirect hop and
    // the response body (when it is read). None: no limit.
    std::optional<std::chrono::milliseconds> total_timeout = std::nullopt;
    // Bounds resolution, TCP connection and TLS handshake of each hop.
    std::optional<std::chrono::milliseconds> connect_timeout = std::nullopt;
    // Redirects followed per request; one more fails the request. 0: redirects
    // are not followed and the 3xx response is returned as it is.
    std::size_t max_redirects = kDefaultMaxRedirects;
    // PEM certificates trusted as roots besides the system's default ones.
    std::vector<std::string> extra_root_pems = {};
    // Sent as "user-agent" unless the request has one; none sends no such field.
    std::optional<std::string> user_agent = std::nullopt;
    // A larger response body fails with BodyLimit; none: no limit.
    std::optional<std::size_t> max_body_bytes = kDefaultMaxBodyBytes;
};

// `options` with the process-wide user-agent value (copied under its lock now).
boost::asio::awaitable<ClientOptions> with_shared_user_agent(ClientOptions options);

}  // namespace velder::httpclient
