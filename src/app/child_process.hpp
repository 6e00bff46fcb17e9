#pragma once
// Running a program as a child process without a shell: found on PATH, in a
// session of its own, standard input from /dev/null, standard output and
// error captured (both read at once, so a chatty child cannot block on a
// full pipe), waited for off the runtime's worker threads.
//
//   auto done = co_await run_program({"sudo", "/opt/x/rules.sh", "update", "h", "1.2.3.4"});
//   if (!done) log(done.error());                     // could not be started
//   else if (done->exit_code != 0) log(done->err);    // ran and failed
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

namespace velder::app {

// Captured output is kept up to this many bytes per stream; the rest is read
// and dropped.
inline constexpr std::size_t kCapturedOutputLimit = 64 * 1024;

struct CapturedStream {
    std::string text;           // at most kCapturedOutputLimit bytes
    std::size_t dropped = 0;    // bytes read past the limit
};

struct ProgramOutput {
    int exit_code = 0;          // the exit status; 128 + the signal when killed by one
    CapturedStream out;
    CapturedStream err;
};

// Fails (with the system's text) when the program cannot be started.
boost::asio::awaitable<tl::expected<ProgramOutput, std::string>> run_program(std::vector<std::string> argv);

}  // namespace velder::app
