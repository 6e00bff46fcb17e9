#pragma once
// Shared pieces of the fuzz targets: splitting one input into parts, a
// failed oracle that stops the run, and an in-memory byte stream that
// delivers the input in pieces and swallows what is written.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velder::fuzz {

// The separator of the parts of one input; seeds stay readable with it.
inline constexpr std::string_view kPartSeparator = "\n====\n";

inline std::string_view input_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The first `n - 1` separators cut the input; the last part keeps the rest.
inline std::vector<std::string_view> split_parts(std::string_view in, std::size_t n) {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < n) {
        const auto at = in.find(kPartSeparator);
        if (at == std::string_view::npos) break;
        parts.push_back(in.substr(0, at));
        in.remove_prefix(at + kPartSeparator.size());
    }
    parts.push_back(in);
    while (parts.size() < n) parts.emplace_back();
    return parts;
}

// An oracle failed: report it and abort, so libFuzzer keeps the input.
[[noreturn]] inline void oracle_failed(const char* what, std::string_view a = {}, std::string_view b = {}) {
    std::fprintf(stderr, "oracle failed: %s\n  first:  %.*s\n  second: %.*s\n", what, static_cast<int>(a.size()),
                 a.data(), static_cast<int>(b.size()), b.data());
    std::abort();
}

#define VELDER_FUZZ_CHECK(cond, ...) \
    do {                             \
        if (!(cond)) ::velder::fuzz::oracle_failed(#cond __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

// The input in pieces whose sizes come from a small cycle picked by the first
// byte, so that readers meet heads and frames split at every place.
class Pieces {
public:
    explicit Pieces(std::string_view in) {
        if (!in.empty()) {
            step_ = 1 + static_cast<unsigned char>(in.front()) % 64;
            in.remove_prefix(1);
        }
        bytes_.assign(in.begin(), in.end());
    }
    bool done() const noexcept { return at_ >= bytes_.size(); }
    const std::string& all() const noexcept { return bytes_; }
    // At most `room` bytes of the next piece.
    std::string_view next(std::size_t room) {
        const std::size_t n = std::min({room, bytes_.size() - at_, step_ + (turn_++ % 3) * 7});
        std::string_view out(bytes_.data() + at_, n);
        at_ += n;
        return out;
    }

private:
    std::string bytes_;
    std::size_t at_ = 0;
    std::size_t step_ = 4096;
    std::size_t turn_ = 0;
};

// A stream over the fuzz input for any of the byte-stream interfaces whose
// operations are read_some / try_read_some / write_all / shutdown_write /
// close. Reads give the pieces, then eof; writes are counted and dropped.
template <class Base, class Result>
class MemoryStream final : public Base {
public:
    explicit MemoryStream(std::string_view in) : pieces_(in) {}

    boost::asio::awaitable<Result> read_some(boost::asio::mutable_buffer buffer) {
        co_return take(buffer);
    }
    Result try_read_some(boost::asio::mutable_buffer buffer) { return take(buffer); }
    boost::asio::awaitable<Result> write_all(boost::asio::const_buffer buffer) {
        if (closed_) co_return Result{boost::asio::error::operation_aborted, 0};
        written_ += buffer.size();
        co_return Result{{}, buffer.size()};
    }
    boost::asio::awaitable<boost::system::error_code> shutdown_write() { co_return boost::system::error_code{}; }
    void close() noexcept { closed_ = true; }

private:
    Result take(boost::asio::mutable_buffer buffer) {
        if (closed_) return Result{boost::asio::error::operation_aborted, 0};
        if (buffer.size() == 0) return Result{{}, 0};
        if (pieces_.done()) return Result{boost::asio::error::eof, 0};
        const auto piece = pieces_.next(buffer.size());
        std::memcpy(buffer.data(), piece.data(), piece.size());
        return Result{{}, piece.size()};
    }

    Pieces pieces_;
    std::size_t written_ = 0;
    bool closed_ = false;
};

// Reads a stream to its end (a tunnel's bytes after a CONNECT), dropping them.
template <class Stream>
boost::asio::awaitable<void> read_to_end(Stream& stream) {
    char buf[512];
    for (;;) {
        auto r = co_await stream.read_some(boost::asio::buffer(buf));
        if (r.ec) co_return;
    }
}

// Runs one task on a fresh io_context until nothing is left to do.
template <class Task>
void run_until_idle(Task task) {
    boost::asio::io_context io;
    // An exception escaping the task is a programming error: let it end the run.
    boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
}

}  // namespace velder::fuzz
