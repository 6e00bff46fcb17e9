#pragma once
// The writer of repeated failure lines held back (logging::RepeatedLines).
#include <boost/asio/any_io_executor.hpp>

namespace velder::app {

// Spawns, detached, a task that writes the held-back lines whose second has
// passed, once a second, so that a failure that stops still has its count
// written. Returns at once.
void start_held_lines_task(const boost::asio::any_io_executor& ex);

}  // namespace velder::app
