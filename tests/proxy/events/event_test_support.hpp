#pragma once
// The event reporting task under test: its own queue, flush channels, a
// double or a real command layer, and recorded waits in place of timers
// (or real timers, where a test is about time passing).
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "proxy/events/event_reporting.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

namespace velder::proxy::test {

namespace asio = boost::asio;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Every wait of the task is recorded; `instant` decides whether a wait ends
// at once (true) or lasts until the task stops waiting (false).
struct RecordedWaits {
    std::mutex m;
    std::vector<nanoseconds> waits;
    std::function<bool(nanoseconds, std::size_t index)> instant = [](nanoseconds, std::size_t) { return false; };

    std::vector<nanoseconds> all() {
        std::lock_guard lock(m);
        return waits;
    }
    std::size_t count() {
        std::lock_guard lock(m);
        return waits.size();
    }
};

inline asio::awaitable<void> recorded_wait(std::shared_ptr<RecordedWaits> r, nanoseconds d) {
    bool at_once = false;
    {
        std::lock_guard lock(r->m);
        at_once = r->instant(d, r->waits.size());
        r->waits.push_back(d);
    }
    if (!at_once) co_await runtime::never<void>();
}

using support::eventually;

inline std::size_t count_of(const std::vector<std::string>& messages, const std::string& m) {
    std::size_t n = 0;
    for (const auto& x : messages) n += x == m;
    return n;
}

class ReportingHarness {
public:
    // Runs on `runtime` when given, else on a runtime of its own.
    explicit ReportingHarness(std::shared_ptr<controlplane::ControlPlaneClient> client,
                              std::function<bool()> paused = [] { return false; },
                              runtime::Runtime* runtime = nullptr)
        : own_(runtime ? nullptr : std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{.worker_threads = 2})),
          rt(runtime ? *runtime : *own_),
          client_(std::move(client)),
          paused_(std::move(paused)) {}

    ~ReportingHarness() {
        if (task.valid()) {
            task.abort();
            (void)runtime::block_on(rt, task.join());
        }
    }

    void start() {
        auto [flush_tx, flush_rx] = runtime::make_queue<FlushRequester>(2);
        auto [shutdown_tx, shutdown_rx] = runtime::make_queue<FlushCompleted>(1);
        auto [endpoint_tx, endpoint_rx] = runtime::make_queue<FlushCompleted>(1);
        flush.emplace(std::move(flush_tx));
        shutdown_done.emplace(std::move(shutdown_rx));
        endpoint_done.emplace(std::move(endpoint_rx));
        EventReportingSettings settings;
        settings.queue = queue;
        settings.pause_detected = paused_;
        if (!real_timers) settings.sleep = [w = waits](nanoseconds d) { return recorded_wait(w, d); };
        task = start_event_reporting(rt.executor(), client_, std::move(flush_rx), std::move(shutdown_tx),
                                     std::move(endpoint_tx), std::move(settings));
    }

    void queue_events(std::size_t n, std::size_t first = 0) {
        std::vector<std::string> texts;
        for (std::size_t i = first; i < first + n; ++i) texts.push_back(event(i));
        runtime::block_on(rt, queue->queue_events(std::move(texts)));
    }
    static std::string event(std::size_t i) { return "{\"n\":" + std::to_string(i) + "}"; }

    std::vector<std::string> queued() {
        return runtime::block_on(rt, [](std::shared_ptr<EventQueue> q) -> asio::awaitable<std::vector<std::string>> {
            auto locked = co_await q->lock();
            co_return std::vector<std::string>(locked.texts().begin(), locked.texts().end());
        }(queue));
    }

    void request_flush(FlushRequester who) { ASSERT_TRUE(flush->try_send(who).has_value()); }

    // A completion within five seconds.
    static bool completed(runtime::QueueReceiver<FlushCompleted>& rx) {
        return eventually([&] { return rx.try_recv().has_value(); });
    }

private:
    std::unique_ptr<runtime::Runtime> own_;

public:
    runtime::Runtime& rt;
    std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>(1000);
    std::shared_ptr<RecordedWaits> waits = std::make_shared<RecordedWaits>();
    // Set before start(): the task's waits run on real timers, unrecorded.
    bool real_timers = false;
    std::optional<runtime::QueueSender<FlushRequester>> flush;
    std::optional<runtime::QueueReceiver<FlushCompleted>> shutdown_done;
    std::optional<runtime::QueueReceiver<FlushCompleted>> endpoint_done;
    runtime::TaskHandle<void> task;

private:
    std::shared_ptr<controlplane::ControlPlaneClient> client_;
    std::function<bool()> paused_;
};

}  // namespace velder::proxy::test
