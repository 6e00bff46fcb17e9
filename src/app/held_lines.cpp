#include "app/held_lines.hpp"

#include <boost/asio/awaitable.hpp>

#include "logging/line_throttle.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace velder::app {
namespace {

// Never returns (ends only when its task is dropped).
boost::asio::awaitable<void> write_held_lines_loop(runtime::Interval interval) {
    for (;;) {
        co_await interval.tick();
        logging::write_held_lines();
    }
}

}  // namespace

void start_held_lines_task(const boost::asio::any_io_executor& ex) {
    runtime::spawn(ex, write_held_lines_loop(runtime::Interval(ex, logging::kDefaultLineInterval))).detach();
}

}  // namespace velder::app
