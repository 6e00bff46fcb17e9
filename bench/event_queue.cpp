// The process-wide event queue under contention: every proxied request
// queues two event texts from whatever worker thread serves it. Measured
// with 1 and 8 producer threads, with room in the queue (the reporting
// task keeps up) and with the queue over its maximum (every event refused:
// meant to cost about a counter increment).
#include <benchmark/benchmark.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "logging/logger.hpp"
#include "proxy/events/event_queue.hpp"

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
        if (locked.texts().size() < 2) locked.texts().assign(2, kEventText);
    }
    produce(state, shared_queue(0));
}

}  // namespace

// A fixed count: the queue keeps every text until the run ends.
BENCHMARK(BM_QueueEvent_WithRoom)->Threads(1)->Threads(8)->Iterations(100000)->UseRealTime();
BENCHMARK(BM_QueueEvent_Full)->Threads(1)->Threads(8)->UseRealTime();
