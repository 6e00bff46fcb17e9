#pragma once
// The process-wide user-agent header value that every outbound HTTP client
// sends. "Korvel/1.25.3544" until start-up sets "KorvelVelder/1.25.3544".
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "runtime/mutex.hpp"

namespace velder::base {

inline constexpr std::string_view kUserAgentVersion = "1.25.3544";
inline constexpr std::string_view kInitialUserAgent = "Korvel/1.25.3544";
inline constexpr std::string_view kInvalidHeaderValueText = "Failure to interpret as an HTTP header value.";

// Every byte a horizontal tab, 0x20-0x7E or 0x80-0xFF.
bool is_valid_header_value(std::string_view value) noexcept;

// product_token + "/" + version when that is a valid header value, else
// kInvalidHeaderValueText.
tl::expected<std::string, std::string> user_agent_value(std::string_view product_token);

// The cell: the value behind an asynchronous mutex (held only to copy or
// replace it).
struct SharedUserAgent {
    runtime::AsyncMutex mutex;
    std::string value{kInitialUserAgent};
};

// Created on first use; lives until the process ends.
SharedUserAgent& shared_user_agent();

// Replaces the value with product_token + "/" + version. A token that does
// not make a valid header value is a programming error: throws
// std::invalid_argument with kInvalidHeaderValueText (the task fails).
boost::asio::awaitable<void> set_shared_user_agent(std::string product_token);

// A copy of the current value.
boost::asio::awaitable<std::string> get_shared_user_agent();

}  // namespace velder::base
