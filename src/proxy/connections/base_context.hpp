#pragma once
// The base context: what is known about one connection or request so far,
// filled step by step by the code that handles it (the passthrough, a failed
// tunnel handshake, the HTTP filters) and turned into access events by
// base_context_events.hpp.
#include <any>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controlplane/access_event.hpp"
#include "controlplane/control_plane_client.hpp"
#include "directive/directive.hpp"
#include "directive/directive_request.hpp"
#include "net/ip.hpp"
#include "proxy/connections/event_text.hpp"
#include "proxy/protocols/protocol_kinds.hpp"
#include "runtime/mutex.hpp"

namespace velder::proxy {

// State the filters of one request share; empty when the context is made.
struct BaseContextSharedSlot {
    runtime::AsyncMutex mutex;
    std::any value;  // guarded by mutex
};

inline constexpr std::uint64_t kDefaultConnectTimeoutSecs = 15;

// One entry per credential injection tried, in order: true injected, false
// failed. A request tries a handful: they are kept in place, and only an
// unusually long list takes memory of its own.
class InjectionResults {
public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = bool;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = bool;

        const_iterator() = default;
        const_iterator(const InjectionResults* results, std::size_t at) noexcept : results_(results), at_(at) {}
        bool operator*() const { return (*results_)[at_]; }
        const_iterator& operator++() noexcept {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) noexcept { return const_iterator(results_, at_++); }
        friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept { return a.at_ == b.at_; }

    private:
        const InjectionResults* results_ = nullptr;
        std::size_t at_ = 0;
    };
    using iterator = const_iterator;
    using value_type = bool;
    using size_type = std::size_t;

    InjectionResults() = default;
    InjectionResults(std::initializer_list<bool> results) {
        for (bool r : results) push_back(r);
    }
    InjectionResults(const std::vector<bool>& results) {  // NOLINT: converts as the list it stands for
        for (bool r : results) push_back(r);
    }

    void push_back(bool result) {
        if (size_ < kInPlace) {
            const std::uint64_t bit = std::uint64_t{1} << size_;
            bits_ = result ? bits_ | bit : bits_ & ~bit;
        } else {
            more_.push_back(result);
        }
        ++size_;
    }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    void clear() noexcept {
        size_ = 0;
        bits_ = 0;
        more_.clear();
    }
    bool operator[](std::size_t i) const { return i < kInPlace ? ((bits_ >> i) & 1U) != 0 : more_[i - kInPlace]; }
    const_iterator begin() const noexcept { return {this, 0}; }
    const_iterator end() const noexcept { return {this, size_}; }

    friend bool operator==(const InjectionResults& a, const InjectionResults& b) {
        if (a.size_ != b.size_) return false;
        for (std::size_t i = 0; i < a.size_; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    friend bool operator==(const InjectionResults& a, const std::vector<bool>& b) {
        if (a.size_ != b.size()) return false;
        for (std::size_t i = 0; i < a.size_; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }

private:
    static constexpr std::size_t kInPlace = 64;
    std::uint64_t bits_ = 0;  // entry i in bit i, for the first kInPlace
    std::size_t size_ = 0;
    std::vector<bool> more_;  // the entries after the first kInPlace
};

struct BaseContext {
    // Shared with the directive cache and other requests: never changed.
    std::shared_ptr<const directive::VelderDirective> directive;
    ConnectionIdText connection_id;
    // One entry per credential injection tried: true injected, false failed.
    InjectionResults injection_results;
    // The host the workload asked for (CONNECT target or request host).
    std::optional<std::string> target_authority;
    // The event waiting to be queued for the current message, as the text
    // the queue takes (access_event_text).
    EventText event;
    std::optional<directive::DirectiveRequest> directive_request;
    // host ":" port of the directive's service endpoint (set_context_directive).
    std::optional<std::string> server_workload_endpoint;
    // First choice of an event's reason.
    std::optional<std::string> error_message;
    // Last choice of an event's reason, after the directive's own message.
    std::optional<std::string> error_detail;
    std::optional<net::SocketAddress> server_workload_addr;
    // Always set by the builders; event building needs it.
    std::optional<net::SocketAddress> client_addr;
    // Made on first use (context_shared_slot): most requests never use it.
    std::shared_ptr<BaseContextSharedSlot> shared_slot;
    std::uint64_t connect_timeout_secs = kDefaultConnectTimeoutSecs;
    std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client;
    std::uint16_t proxy_port = 0;
    // The `tls` flag of the directive's service endpoint (set_context_directive).
    bool server_workload_tls = false;
    controlplane::OutcomeResult result = controlplane::OutcomeResult::Passthrough;
    directive::EventSeverity severity = directive::EventSeverity::Info;
    ConnectionProtocol protocol = ConnectionProtocol::Unspecified;
};

// Places the directive into the context with what follows from it: the
// endpoint text and TLS flag (cleared without an endpoint) and, when the
// directive carries an error part, that part's severity.
void set_context_directive(BaseContext& context, std::shared_ptr<const directive::VelderDirective> directive);
void set_context_directive(BaseContext& context, directive::VelderDirective directive);

// The context's shared slot, made empty on first use; copies of the context
// made after that share it.
BaseContextSharedSlot& context_shared_slot(BaseContext& context);

}  // namespace velder::proxy
