// Bodies that filters buffer, replace and pass on.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "http/body.hpp"
#include "http/h1_test_support.hpp"
#include "testing/block_on.hpp"

namespace velder::http {
namespace {

using test::drain;
using test::PiecesSource;
using testing::block_on;
namespace asio = boost::asio;

Body streamed(std::optional<std::uint64_t> length = std::nullopt) {
    return Body::from(std::make_unique<PiecesSource>(std::vector<std::string>{"abc", "def", "gh"}, length,
                                                     HeaderList{{"x-t", "1"}}));
}

TEST(Body, BufferingPastTheLimitLosesNothing) {
    struct Outcome {
        bool whole = false;
        std::string held, all;
        std::optional<std::uint64_t> length;
    };
    const auto run = [](std::size_t limit, std::optional<std::uint64_t> announced) {
        return block_on([](std::size_t limit, std::optional<std::uint64_t> announced) -> asio::awaitable<Outcome> {
            Body body = streamed(announced);
            Outcome o;
            auto whole = co_await body.buffer(limit);
            o.whole = whole && *whole;
            o.held = body.buffered();
            o.length = body.length();
            o.all = co_await drain(body);
            co_return o;
        }(limit, announced));
    };
    const auto small = run(4, std::nullopt);
    EXPECT_FALSE(small.whole);
    EXPECT_EQ(small.held, "abcdef") << "the piece that crossed the limit is held too";
    EXPECT_EQ(small.length, std::nullopt);
    EXPECT_EQ(small.all, "abcdefgh") << "held bytes first, then the rest of the source";

    const auto known = run(4, 8);
    EXPECT_EQ(known.length, 8u) << "held bytes plus what the source still announces";

    const auto large = run(100, std::nullopt);
    EXPECT_TRUE(large.whole);
    EXPECT_EQ(large.held, "abcdefgh");
    EXPECT_EQ(large.length, 8u);
    EXPECT_EQ(large.all, "abcdefgh");
}

TEST(Body, ReplaceCloneAndReadAll) {
    const auto texts = block_on([]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        Body body = streamed();
        out.push_back(body.clone() ? "cloned a stream" : "no clone of a stream");
        co_await body.buffer(100);
        out.push_back(body.trailers().get("x-t").value_or("no trailers") == "1" ? "trailers kept" : "trailers lost");
        auto copy = body.clone();
        out.push_back(copy ? co_await drain(*copy) : "no clone");
        body.replace("new");
        out.push_back(std::to_string(*body.length()) + " " + co_await drain(body));

        Body big = streamed(8);
        auto limited = co_await big.read_all(5);
        out.push_back(limited ? *limited : limited.error().text);
        Body none;
        out.push_back(none.present() ? "present" : "absent");
        co_return out;
    }());
    EXPECT_EQ(texts, (std::vector<std::string>{"no clone of a stream", "trailers kept", "abcdefgh", "3 new",
                                               "the body is larger than 5 bytes", "absent"}));
}

// A source whose peer left mid-body: some bytes, then an error.
class CutSource final : public BodySource {
public:
    asio::awaitable<PieceResult> read() override {
        if (reads_++ == 0) co_return std::optional<std::string>("25 bytes");
        co_return tl::make_unexpected(make_error(ErrorKind::Closed, "connection closed before message completed"));
    }
    std::optional<std::uint64_t> length() const override { return 100; }

private:
    int reads_ = 0;
};

// Whoever reads a body after a failed read (a filter that buffered it, then
// the forwarding) must never see the bytes it holds as the whole body.
TEST(Body, ABodyWhoseSourceFailedNeverPassesForComplete) {
    const auto texts = block_on([]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        Body body = Body::from(std::make_unique<CutSource>());
        auto first = co_await body.buffer(1024);
        out.push_back(first ? "buffered" : first.error().text);
        out.push_back(body.length() ? std::to_string(*body.length()) : "no length");
        out.push_back(body.clone() ? "cloned" : "no clone");
        auto again = co_await body.buffer(1024);
        out.push_back(again ? "buffered" : again.error().text);
        out.push_back(co_await drain(body));
        out.push_back(body.failure() ? "failed" : "not failed");
        body.replace("new");
        out.push_back(body.failure() ? "failed" : co_await drain(body));
        co_return out;
    }());
    const std::string cut = "connection closed before message completed";
    EXPECT_EQ(texts, (std::vector<std::string>{cut, "no length", "no clone", cut, "error: " + cut, "failed", "new"}));
}

// A source that answers at once: its pieces, then its end or a failure.
class NowSource final : public BodySource {
public:
    NowSource(std::vector<std::string> pieces, bool fails) : pieces_(pieces.begin(), pieces.end()), fails_(fails) {}
    asio::awaitable<PieceResult> read() override { co_return *read_now(); }
    std::optional<PieceResult> read_now() override {
        if (!pieces_.empty()) {
            std::string p = std::move(pieces_.front());
            pieces_.pop_front();
            return PieceResult(std::move(p));
        }
        if (fails_) return PieceResult(tl::make_unexpected(make_error(ErrorKind::Closed, "cut")));
        return PieceResult(std::optional<std::string>());
    }
    std::optional<std::uint64_t> length() const override { return std::nullopt; }
    HeaderList take_trailers() override { return HeaderList{{"x-t", "1"}}; }

private:
    std::deque<std::string> pieces_;
    bool fails_;
};

// append_now() gives what next_now() gives, into a buffer empty or not:
// held bytes, then the source's pieces, its end (with trailers) or its
// failure, which stays.
TEST(Body, AppendedPiecesAgreeWithTakenOnes) {
    const std::vector<std::function<Body()>> bodies = {
        [] { return Body(); },
        [] { return Body::from(std::string("held")); },
        [] {
            return Body::from(std::make_unique<NowSource>(std::vector<std::string>{"ab", "cd"}, false));
        },
        [] { return Body::from(std::make_unique<NowSource>(std::vector<std::string>{"ab"}, true)); },
        [] {
            // Buffered past its limit: held bytes first, then the source.
            Body b = Body::from(std::make_unique<NowSource>(std::vector<std::string>{"ab", "cd", "ef"}, false));
            (void)block_on(b.buffer(1));
            return b;
        },
        [] { return streamed(); },  // answers only through next()
    };
    const auto read = [](Body body, int way) {
        std::string log;
        for (int step = 0; step < 6; ++step) {
            std::optional<PieceResult> now;
            if (way == 0) {
                now = body.next_now();
            } else {
                std::string out = way == 1 ? "" : "head";
                const std::size_t before = out.size();
                auto got = body.append_now(out);
                if (!got) {
                    now = tl::make_unexpected(got.error());
                } else if (got->bytes != out.size() - before) {
                    return std::string("miscounted");
                } else if (got->bytes > 0) {
                    // The last piece may bring the end with it: the next
                    // step gives the end again.
                    now = std::optional<std::string>(out.substr(before));
                } else if (got->end) {
                    now = std::optional<std::string>();
                }
            }
            if (!now) {
                log += "wait;";
                now = block_on(body.next());
            }
            if (!*now) {
                log += "error " + now->error().text + ";";
            } else if (!**now) {
                log += "end;";
            } else {
                log += "[" + ***now + "];";
            }
        }
        for (const auto& t : std::as_const(body).trailers()) log += t.name + "=" + t.value;
        return log;
    };
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        SCOPED_TRACE(i);
        const auto taken = read(bodies[i](), 0);
        EXPECT_EQ(read(bodies[i](), 1), taken);
        EXPECT_EQ(read(bodies[i](), 2), taken);
    }
    EXPECT_EQ(read(bodies[4](), 2), "[ab];[cd];[ef];end;end;end;x-t=1");
    EXPECT_EQ(read(bodies[3](), 2), "[ab];error cut;error cut;error cut;error cut;error cut;");
}

}  // namespace
}  // namespace velder::http
