#pragma once
// The command layer against the fake control plane's grpc++ server over TLS
// on loopback: a fixture with one fake per test suite, a runtime, a
// connected command channel and a token provider whose slot holds "tok-1".
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "support/fake_control_plane/fake_control_plane.hpp"

#include "controlplane/command_channel.hpp"
#include "controlplane/connection_status.hpp"
#include "controlplane/control_plane_client.hpp"
#include "controlplane/token_store.hpp"
#include "logging/capture.hpp"
#include "runtime/runtime.hpp"
#include "testing/fixed_token_source.hpp"
#include "testing/mock_token_fetching.hpp"
#include "testing/mock_token_storing.hpp"
#include "base/error_chain.hpp"

namespace velder::controlplane::test {

namespace asio = boost::asio;

// A provider whose slot holds `access_token` for an hour, or is empty.
inline std::shared_ptr<const TokenProvider> fixed_provider(std::optional<std::string> access_token = "tok-1") {
    if (!access_token) {
        auto empty = std::make_shared<testing::MockTokenStoring>();
        empty->expect_token().returns(std::optional<StoredToken>());
        return std::make_shared<const TokenProvider>(
            TokenProvider{std::move(empty), std::make_shared<testing::MockTokenFetching>()});
    }
    ValidatedToken t;
    t.access_token = *access_token;
    t.expires_at =
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::hours(1);
    auto source = std::make_shared<testing::FixedTokenSource>(StoredToken::from_mostrin(std::move(t)));
    return std::make_shared<const TokenProvider>(TokenProvider{source, source});
}

// A line with this level and target (and any task id) whose message is
// `message`, or starts with it when `prefix` is set.
inline bool has_line(const logging::CapturedLines& log, std::string_view level, std::string_view target,
                     std::string_view message, bool prefix = false) {
    const std::string head = std::string(level) + " " + std::string(target) + " ";
    for (const auto& line : log.lines()) {
        const auto at = line.find(head);
        const auto dash = line.find(" - ", at == std::string::npos ? 0 : at);
        if (at == std::string::npos || dash == std::string::npos) continue;
        const std::string_view text = std::string_view(line).substr(dash + 3);
        if (prefix ? text.starts_with(message) : text == message) return true;
    }
    return false;
}

inline asio::awaitable<std::shared_ptr<ZarvCommanding>> client_over(std::shared_ptr<BearerTokenService> service) {
    co_return service ? new_command_client(*service) : nullptr;
}

class CommandLayerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fake_ = new fakecp::FakeControlPlane(); }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
    }

    void TearDown() override {
        service.reset();
        // The slot's channel runs on this test's runtime: drop it first.
        run(store_command_channel(nullptr));
        set_status_disconnected();  // as a fresh process has it
        for (auto rpc : fakecp::kAllRpcs) fake().commander().clear_script(rpc);
        fake().commander().clear_calls();
        if (!fake().commander().running()) fake().commander().start();
    }

    fakecp::FakeControlPlane& fake() { return *fake_; }

    CommandChannelOptions channel_options() const {
        CommandChannelOptions o;
        o.root_store_filepath = fake_->ca_file().string();
        o.use_system_roots = false;
        o.connect_address = fake_->commander().address();
        o.connect_timeout = std::chrono::seconds(5);
        return o;
    }

    template <class T>
    T run(asio::awaitable<T> body) {
        return runtime::block_on(rt, std::move(body));
    }

    // Connects `service` (once) with the provider.
    BearerTokenService& connect(std::shared_ptr<const TokenProvider> provider = fixed_provider()) {
        if (!service) {
            auto s = run(connect_control_plane_channel(fake().ec_url(), std::move(provider), channel_options()));
            EXPECT_TRUE(s) << (s ? "" : s.error());
            if (s) service = *s;
        }
        return *service;
    }

    // A command layer over `service`; connects first unless `connected` is false.
    CommandLayerClient layer(bool connected = true, std::chrono::nanoseconds prompt_second = std::chrono::seconds(1)) {
        if (connected) connect();
        CommandLayerSettings s;
        auto svc = connected ? service : nullptr;
        s.client_source = [svc] { return client_over(svc); };
        s.prompt_second = prompt_second;
        return CommandLayerClient(std::move(s));
    }

    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
    std::shared_ptr<BearerTokenService> service;  // dropped before the runtime

private:
    static inline fakecp::FakeControlPlane* fake_ = nullptr;
};

}  // namespace velder::controlplane::test
