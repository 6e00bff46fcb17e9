#include "controlplane/checked_keys.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "runtime/runtime.hpp"

namespace velder::controlplane {

namespace {

// Every member that decides the outcome, each with its length in front so
// that no two keys give the same text.
std::string identity(const Jwk& jwk) {
    std::string out;
    const auto add_text = [&out](std::string_view text) {
        out += std::to_string(text.size());
        out += ':';
        out += text;
    };
    const auto add = [&out, &add_text](const std::optional<std::string>& member) {
        if (member) {
            add_text(*member);
        } else {
            out += "-;";
        }
    };
    add_text(jwk.kty);
    add(jwk.kid);
    add(jwk.alg);
    add(jwk.n);
    add(jwk.e);
    add(jwk.crv);
    add(jwk.x);
    add(jwk.y);
    return out;
}

}  // namespace

boost::asio::awaitable<KeyCheckResult> CheckedKeys::key_for(Jwk jwk) {
    const std::string id = identity(jwk);
    {
        std::lock_guard lock(m_);
        if (auto found = outcomes_.find(id); found != outcomes_.end()) co_return found->second;
    }
    std::optional<KeyCheckResult> checked;
    if (runtime::Runtime::current() == nullptr) {
        checked.emplace(check_(jwk));
    } else {
        // The job captures references only (see spawn_blocking); the frame outlives it.
        auto ran = co_await runtime::spawn_blocking([this, &jwk] { return check_(jwk); });
        if (!ran) {
            co_return tl::unexpected(
                JwtError{JwtError::Kind::KeyUnusable, "The signing key is not usable: " + ran.error().to_string()});
        }
        checked.emplace(std::move(*ran));
    }
    std::lock_guard lock(m_);
    ++checks_run_;
    // Two first sights at once both check; the first outcome stays.
    if (outcomes_.try_emplace(id, *checked).second) {
        order_.push_back(id);
        while (order_.size() > capacity_) {
            outcomes_.erase(order_.front());
            order_.pop_front();
        }
    }
    co_return std::move(*checked);
}

std::size_t CheckedKeys::checks_run() const {
    std::lock_guard lock(m_);
    return checks_run_;
}

CheckedKeys& checked_keys() {
    static CheckedKeys keys(verification_key, kCheckedKeysCapacity);
    return keys;
}

}  // namespace velder::controlplane
