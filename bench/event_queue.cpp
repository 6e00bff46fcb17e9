// The process-wide event queue under contention: every proxied request
// queues two event texts from whatever worker thread serves it. Measured
// with 1 and 8 producer threads, with room in the queue (the reporting
// task keeps up) and with the queue over its maximum (every event refused:
// meant to cost about a counter increment).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "logging/logger.hpp"
#include "proxy/events/event_queue.hpp"
#include "sample_access_event.hpp"

namespace {

using namespace velder;

const std::string kEventText(400, 'e');  // about an access event's size

proxy::EventQueue& shared_queue(std::size_t max) {
    static proxy::EventQueue room(1'000'000'000);
    static proxy::EventQueue full(0);
    return max == 0 ? full : room;
}

// The benchmark's loop as one coroutine on this thread: each queue_event is
// awaited as a producer awaits it.
void produce(benchmark::State& state, proxy::EventQueue& q) {
    boost::asio::io_context io;
    auto loop = [](benchmark::State& s, proxy::EventQueue& queue) -> boost::asio::awaitable<void> {
        for (auto _ : s) co_await queue.queue_event(kEventText);
    };
    boost::asio::co_spawn(io, loop(state, q), boost::asio::detached);
    io.run();
}

void BM_QueueEvent_WithRoom(benchmark::State& state) {
    auto& q = shared_queue(1);
    produce(state, q);
    if (state.thread_index() == 0) {
        // Emptied as the reporting task would, between the runs.
        auto locked = q.lock_now();
        locked.texts().clear();
    }
}

void BM_QueueEvent_Full(benchmark::State& state) {
    if (state.thread_index() == 0) {
        logging::install_sink(nullptr);  // the refusal lines go nowhere
        auto& q = shared_queue(0);
        auto locked = q.lock_now();
        while (locked.texts().size() < 2) locked.texts().push_back(kEventText);
    }
    produce(state, shared_queue(0));
}

// The memory a queued event holds while the queue fills: real event texts
// (as access_event_text gives them) queued into an empty queue; the heap in
// use measured before and after, plus the blocks the texts are kept in.
void BM_QueuedEventHeap(benchmark::State& state) {
    constexpr std::size_t kEvents = 20000;
    const auto event = bench::sample_access_event();
    double per_event = 0;
    std::size_t text_size = 0;
    for (auto _ : state) {
        proxy::EventQueue q(1'000'000'000);
        boost::asio::io_context io;
        const std::size_t before = mallinfo2().uordblks;
        auto fill = [&]() -> boost::asio::awaitable<void> {
            for (std::size_t i = 0; i < kEvents; ++i) co_await q.queue_event(controlplane::access_event_text(event));
        };
        boost::asio::co_spawn(io, fill(), boost::asio::detached);
        io.run();
        const std::size_t after = mallinfo2().uordblks;
        const std::size_t mapped = q.lock_now().texts().mapped_bytes();
        per_event = (static_cast<double>(after) - static_cast<double>(before) + static_cast<double>(mapped)) / kEvents;
        text_size = q.lock_now().texts().front().size();
    }
    state.counters["bytes_per_event"] = per_event;
    state.counters["text_bytes"] = static_cast<double>(text_size);
}

// The queue as it runs: one producer queues texts of an access event's size
// while a reporting thread takes them out fifty at a time, as the reporter
// copies a batch, so that the blocks are taken again and again. Cost per
// event on the producer's side.
void BM_QueueEvent_Reported(benchmark::State& state) {
    const std::string text(850, 'e');
    proxy::EventQueue q(1'000'000);
    std::atomic<bool> done{false};
    double reporter_cpu_ns = 0;
    std::thread reporter([&] {
        std::vector<std::string> batch;
        while (!done.load(std::memory_order_relaxed)) {
            {
                auto locked = q.lock_now();
                while (locked.texts().size() >= 50) {
                    batch.clear();
                    locked.texts().take_front(50, batch);
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        timespec cpu{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        reporter_cpu_ns = static_cast<double>(cpu.tv_sec) * 1e9 + static_cast<double>(cpu.tv_nsec);
    });
    for (auto _ : state) q.queue_event_now(text, proxy::EventTextForm::canonical);
    done = true;
    reporter.join();
    // The reporting thread's CPU, its waits' share included, per event.
    state.counters["reporter_ns"] = reporter_cpu_ns / static_cast<double>(state.iterations());
}

// The queue at its maximum, as under a control plane slower than the
// traffic: eight producers, each queueing a text of an access event's size
// every few tens of microseconds (a request's own work between), while a
// reporting thread takes them out fifty at a time at its own, slower pace,
// so that many are refused. The producers meet the end of a block
// together, where a block has to come from somewhere. Counter: the time in
// queue_event_now per event (the producers' side).
void BM_QueueEvent_AtMaximumReported(benchmark::State& state) {
    static const std::string text(850, 'e');
    static proxy::EventQueue* q = nullptr;
    static std::atomic<bool> done{false};
    static std::thread reporter;
    if (state.thread_index() == 0) {
        logging::install_sink(nullptr);  // the refusal lines go nowhere
        q = new proxy::EventQueue(20'000);
        done = false;
        reporter = std::thread([] {
            std::vector<std::string> batch;
            while (!done.load(std::memory_order_relaxed)) {
                {
                    auto locked = q->lock_now();
                    batch.clear();
                    locked.texts().take_front(50, batch);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
    }
    using Clock = std::chrono::steady_clock;
    Clock::duration queueing{};
    for (auto _ : state) {
        const auto until = Clock::now() + std::chrono::microseconds(40);
        while (Clock::now() < until) {
        }
        const auto start = Clock::now();
        q->queue_event_now(text, proxy::EventTextForm::canonical);
        queueing += Clock::now() - start;
    }
    state.counters["queue_ns"] = benchmark::Counter(
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(queueing).count()) /
            static_cast<double>(state.iterations()),
        benchmark::Counter::kAvgThreads);
    if (state.thread_index() == 0) {
        done = true;
        reporter.join();
        delete std::exchange(q, nullptr);
    }
}

}  // namespace

// A fixed count: the queue keeps every text until the run ends.
BENCHMARK(BM_QueueEvent_WithRoom)->Threads(1)->Threads(8)->Iterations(100000)->UseRealTime();
BENCHMARK(BM_QueueEvent_Full)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_QueueEvent_Reported)->UseRealTime();
BENCHMARK(BM_QueueEvent_AtMaximumReported)->Threads(8)->MinTime(3)->UseRealTime();
BENCHMARK(BM_QueuedEventHeap)->Iterations(3)->Unit(benchmark::kMillisecond);
