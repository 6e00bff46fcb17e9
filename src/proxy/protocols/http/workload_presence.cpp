#include "proxy/protocols/http/workload_presence.hpp"

namespace velder::proxy {

WorkloadPresence::~WorkloadPresence() { detach(); }

void WorkloadPresence::detach() noexcept { waiting_ = nullptr; }

void WorkloadPresence::leave(bool reset) noexcept {
    if (left_) return;
    left_ = true;
    reset_ = reset;
    if (waiting_ != nullptr) waiting_->workload_left();
}

ServerWait::~ServerWait() { end(); }

void ServerWait::serve(WorkloadPresence* presence) {
    if (presence_.get() == presence) return;
    end();
    presence_ = presence != nullptr ? presence->shared_from_this() : nullptr;
}

void ServerWait::begin() noexcept {
    if (!presence_) return;
    // A workload that left already fails the read at once.
    if (presence_->left_) {
        workload_left();
        return;
    }
    presence_->waiting_ = this;
}

void ServerWait::workload_left() noexcept {
    end();
    end_server_(presence_->reset_);
}

}  // namespace velder::proxy
