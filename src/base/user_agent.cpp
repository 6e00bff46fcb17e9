#include "base/user_agent.hpp"

#include <stdexcept>

namespace velder::base {

bool is_valid_header_value(std::string_view value) noexcept {
    for (const char ch : value) {
        const auto b = static_cast<unsigned char>(ch);
        if (b != '\t' && (b < 0x20 || b == 0x7F)) return false;
    }
    return true;
}

tl::expected<std::string, std::string> user_agent_value(std::string_view product_token) {
    std::string value(product_token);
    value += '/';
    value += kUserAgentVersion;
    if (!is_valid_header_value(value)) return tl::make_unexpected(std::string(kInvalidHeaderValueText));
    return value;
}

SharedUserAgent& shared_user_agent() {
    // Leaked on purpose: outbound requests may still run while statics die.
    static auto* cell = new SharedUserAgent;
    return *cell;
}

boost::asio::awaitable<void> set_shared_user_agent(std::string product_token) {
    auto value = user_agent_value(product_token);
    if (!value) throw std::invalid_argument(value.error());
    auto& cell = shared_user_agent();
    auto guard = co_await cell.mutex.lock();
    cell.value = std::move(*value);
}

boost::asio::awaitable<std::string> get_shared_user_agent() {
    auto& cell = shared_user_agent();
    auto guard = co_await cell.mutex.lock();
    co_return cell.value;
}

}  // namespace velder::base
