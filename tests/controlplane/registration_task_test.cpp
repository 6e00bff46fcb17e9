// The registration task over doubles: waiting for a token, retrying
// attempts, and the hand-over in its fixed order.
#include "controlplane/registration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "controlplane/registration_state.hpp"
#include "logging/capture.hpp"
#include "runtime/time.hpp"
#include "testing/block_on.hpp"
#include "testing/mock_command_queue_starting.hpp"
#include "testing/mock_registrant.hpp"

using namespace std::chrono_literals;
using namespace velder::controlplane;
using velder::testing::anything;
using velder::testing::block_on;
using velder::testing::eq;
using velder::testing::MockCommandQueueStarting;
using velder::testing::MockRegistrant;
using velder::testing::RegistrationAttemptResult;

namespace {

StoredToken token_for(std::string issuer, std::string access_token) {
    ValidatedToken t;
    t.claims.iss = std::move(issuer);
    t.expires_at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 1h;
    t.access_token = std::move(access_token);
    return StoredToken::from_mostrin(std::move(t));
}

// Answers token() from a script (the last answer repeats) and counts calls.
class ScriptedTokenStore final : public TokenStoring {
public:
    explicit ScriptedTokenStore(std::deque<std::optional<StoredToken>> script) : script_(std::move(script)) {}

    boost::asio::awaitable<std::optional<StoredToken>> token() override {
        std::lock_guard lock(m_);
        ++calls_;
        auto answer = script_.front();
        if (script_.size() > 1) script_.pop_front();
        co_return answer;
    }
    boost::asio::awaitable<void> set_token(std::optional<StoredToken>) override { co_return; }

    int calls() const {
        std::lock_guard lock(m_);
        return calls_;
    }

private:
    mutable std::mutex m_;
    std::deque<std::optional<StoredToken>> script_;
    int calls_ = 0;
};

class FailingFetcher final : public TokenFetching {
public:
    boost::asio::awaitable<tl::expected<ValidatedToken, TokenError>> fetch_token() const override {
        co_return tl::unexpected(TokenError("Mostrin is down"));
    }
};

struct Harness {
    std::shared_ptr<ScriptedTokenStore> store;
    std::shared_ptr<MockRegistrant> registrant = std::make_shared<MockRegistrant>();
    std::shared_ptr<MockCommandQueueStarting> starter = std::make_shared<MockCommandQueueStarting>();
    std::pair<RegistrationSender, RegistrationReceiver> channel = velder::runtime::make_broadcast<Registered>(1);
    // Subscribed before the run, for checks from inside a double.
    RegistrationReceiver probe = channel.first.subscribe();
    std::vector<std::chrono::nanoseconds> sleeps;

    explicit Harness(std::deque<std::optional<StoredToken>> script)
        : store(std::make_shared<ScriptedTokenStore>(std::move(script))) {}

    RegistrationTaskContext context() {
        // The task gets the only sender, as at start-up.
        RegistrationTaskContext c{TokenProvider{store, std::make_shared<FailingFetcher>()}, nullptr, registrant,
                                  starter, std::move(channel.first)};
        c.timings.sleep = [this](std::chrono::nanoseconds d) -> boost::asio::awaitable<void> {
            sleeps.push_back(d);
            co_return;
        };
        return c;
    }

    void run() {
        auto c = context();
        block_on(run_registration(std::move(c)));
    }

    // Whether a Registered is waiting on `rx`, without waiting for one.
    static bool has_broadcast(RegistrationReceiver& rx) {
        auto got = block_on(velder::runtime::with_timeout(20ms, rx.recv()));
        return got.has_value() && got->has_value();
    }

    // True when exactly one Registered is waiting on start-up's receiver.
    bool broadcast_once() {
        return block_on([](RegistrationReceiver& rx) -> boost::asio::awaitable<bool> {
            auto first = co_await rx.recv();
            if (!first) co_return false;
            auto second = co_await rx.recv();  // the task has ended and dropped the sender
            co_return !second && second.error().kind == velder::runtime::BroadcastRecvError::Kind::closed;
        }(channel.second));
    }
};

const std::string kIssuer = "https://acme.id.korvel.test:8443";

}  // namespace

// No token for four cycles: one error line per cycle and waits of 1, 2, 4,
// 4 s; then the hand-over in its order, with the command queue started
// once for the tenant's command host and one broadcast afterwards.
TEST(RegistrationTask, WaitsForATokenThenHandsOverInOrder) {
    velder::logging::CapturedLines log;
    Harness h({std::nullopt, std::nullopt, std::nullopt, std::nullopt, token_for(kIssuer, "tok-1")});
    h.registrant->expect_register_velder()
        .with(eq(std::string("https://acme.api.korvel.test:8443/api/agents")),
              velder::testing::pred("tok-1", [](const StoredToken& t) { return t.access_token() == "tok-1"; }),
              eq(5000ms))
        .once()
        .returns(RegistrationAttemptResult{});
    bool broadcast_before_start = true;
    h.starter->expect_start_command_queue()
        .with(eq(std::string_view("https://acme.ec.korvel.test:8443")), anything(),
              velder::testing::pred("a provider", [](const auto& p) { return p != nullptr; }))
        .once()
        .will([&](std::string_view, velder::testing::ControlPlaneClientHandle,
                  velder::testing::TokenProviderHandle) {
            // Tenancy and flag come first, the broadcast only afterwards.
            EXPECT_TRUE(registered_flag());
            auto tenancy = block_on([]() -> boost::asio::awaitable<std::shared_ptr<const Tenancy>> {
                auto state = co_await control_plane_state().lock();
                co_return state->tenancy;
            }());
            EXPECT_TRUE(tenancy && *tenancy == (Tenancy{"acme", "korvel.test:8443"}));
            broadcast_before_start = Harness::has_broadcast(h.probe);
        });

    h.run();

    EXPECT_EQ(h.sleeps, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 4s}));
    int failures = 0;
    for (const auto& line : log.lines()) {
        if (line.find("ERROR korvel_velder") != std::string::npos &&
            line.ends_with(" - Registration failed. Will attempt to register again. Error The agent is not "
                           "registered.")) {
            ++failures;
        }
    }
    EXPECT_EQ(failures, 4);
    EXPECT_TRUE(log.has_message("Agent registered with tenant acme"));
    EXPECT_FALSE(broadcast_before_start);
    EXPECT_TRUE(h.broadcast_once());
    EXPECT_TRUE(registered_flag());
}

// Refused attempts are retried every 2 s with a warn and an info line, each
// attempt taking the current token afresh (a token replaced meanwhile is
// the one sent next).
TEST(RegistrationTask, RetriesAttemptsWithTheCurrentToken) {
    velder::logging::CapturedLines log;
    Harness h({token_for(kIssuer, "tok-1"), token_for(kIssuer, "tok-2")});
    std::vector<std::string> sent;
    h.registrant->expect_register_velder().times(3).will(
        [&](std::string, StoredToken token, std::chrono::milliseconds) -> RegistrationAttemptResult {
            sent.push_back(token.access_token());
            if (sent.size() < 3) return tl::unexpected(std::string(kRegistrationFailedStatusText));
            return {};
        });
    h.starter->expect_start_command_queue().once().returns();

    h.run();

    EXPECT_EQ(sent, (std::vector<std::string>{"tok-1", "tok-2", "tok-2"}));
    EXPECT_EQ(h.store->calls(), 3);
    EXPECT_EQ(h.sleeps, (std::vector<std::chrono::nanoseconds>{2s, 2s}));
    auto messages = log.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Failed to register the Velder: non-success status code from Korvel Cloud"),
              2);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Retrying Velder registration"), 2);
    EXPECT_TRUE(h.broadcast_once());
}

// An issuer that would send the bearer token elsewhere is never registered
// with: the task waits on the outer backoff until a usable token arrives.
TEST(RegistrationTask, IssuerWithoutUsableTenantIsNotUsed) {
    velder::logging::CapturedLines log;
    Harness h({token_for("https://evil.example#.id.korvel.test", "tok-1"),
               token_for("https://acme.id.evil.example@korvel.test", "tok-1"), token_for(kIssuer, "tok-2")});
    h.registrant->expect_register_velder()
        .with(eq(std::string("https://acme.api.korvel.test:8443/api/agents")), anything(), anything())
        .once()
        .returns(RegistrationAttemptResult{});
    h.starter->expect_start_command_queue().once().returns();

    h.run();

    EXPECT_EQ(h.sleeps, (std::vector<std::chrono::nanoseconds>{1s, 2s}));
    EXPECT_TRUE(log.contains("Registration failed. Will attempt to register again. Error The token issuer "
                             "https://evil.example#.id.korvel.test"));
    EXPECT_TRUE(h.broadcast_once());
}
