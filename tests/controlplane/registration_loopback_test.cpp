// The registration task with the real registrant against the fake control
// plane, under the tenant's real host names: the test runs itself again in
// a private mount namespace whose /etc/hosts points them at loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "controlplane/registration.hpp"
#include "controlplane/registration_state.hpp"
#include "logging/capture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/fake_control_plane/fake_control_plane.hpp"
#include "support/fake_control_plane/process.hpp"
#include "testing/fixed_token_source.hpp"
#include "testing/mock_command_queue_starting.hpp"
#include "types/options_store.hpp"

using namespace std::chrono_literals;
using namespace velder::controlplane;
namespace fakecp = velder::fakecp;

namespace {

constexpr const char* kChildVariable = "VELDER_REGISTRATION_LOOPBACK_CHILD";

std::size_t count_messages_starting(const velder::logging::CapturedLines& log, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& m : log.messages()) n += m.starts_with(prefix) ? 1 : 0;
    return n;
}

// Runs inside the private namespace: the api host is down at first, the
// task retries, the host comes back and the hand-over happens once.
void registers_when_the_api_host_comes_back() {
    fakecp::FakeControlPlane fake;
    fake.https().stop();

    auto args = velder::types::velder_args_for_test();
    args.root_store_filepath = fake.ca_file().string();
    ASSERT_TRUE(velder::types::global_args_cell().set(std::make_shared<const velder::types::VelderExternalArgs>(args)));

    ValidatedToken validated;
    validated.claims.iss = fake.issuer();
    validated.expires_at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 1h;
    validated.access_token = fake.mint_token();
    const std::string access_token = validated.access_token;
    auto token_source = std::make_shared<velder::testing::FixedTokenSource>(StoredToken::from_mostrin(validated));

    velder::logging::CapturedLines log(velder::logging::Level::info);
    const std::string ec_url = fake.ec_url();
    auto starter = std::make_shared<velder::testing::MockCommandQueueStarting>();
    starter->expect_start_command_queue()
        .with(velder::testing::eq(std::string_view(ec_url)), velder::testing::anything(),
              velder::testing::anything())
        .once()
        .returns();
    auto [tx, rx] = velder::runtime::make_broadcast<Registered>(1);

    RegistrationTaskContext context{
        TokenProvider{token_source, token_source},
        nullptr, std::make_shared<HttpRegistrant>("0123456789abcdef0123456789abcdef01234567"), starter,
        std::move(tx)};
    context.timings.retry_delay = 100ms;

    velder::runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    auto task = velder::runtime::block_on(
        rt, [](RegistrationTaskContext c) -> boost::asio::awaitable<velder::runtime::TaskHandle<void>> {
            co_return velder::runtime::spawn(co_await boost::asio::this_coro::executor, run_registration(std::move(c)));
        }(std::move(context)));

    const std::string refused = "Failed to register the Velder: Error when attempting to register the Velder: ";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (count_messages_starting(log, refused) < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(count_messages_starting(log, refused), 2u);
    EXPECT_FALSE(registered_flag());
    fake.https().start();

    auto joined = velder::runtime::block_on(rt, velder::runtime::with_timeout(20s, task.join()));
    ASSERT_TRUE(joined.has_value()) << "registration did not finish";
    ASSERT_TRUE(joined->has_value()) << joined->error().to_string();

    EXPECT_TRUE(registered_flag());
    auto tenancy = velder::runtime::block_on(rt, []() -> boost::asio::awaitable<std::shared_ptr<const Tenancy>> {
        auto state = co_await control_plane_state().lock();
        co_return state->tenancy;
    }());
    ASSERT_TRUE(tenancy);
    EXPECT_EQ(*tenancy, (Tenancy{"acme", fake.base_domain_with_port()}));
    EXPECT_TRUE(log.has_message("Retrying Velder registration"));
    EXPECT_TRUE(log.has_message("Agent registered with tenant acme"));

    auto requests = fake.https().requests("POST", fakecp::kRegistrationPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].server_name, fake.api_host());
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + access_token);

    auto got = velder::runtime::block_on(rt, rx.recv());
    EXPECT_TRUE(got.has_value());
    auto after = velder::runtime::block_on(rt, rx.recv());
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().kind, velder::runtime::BroadcastRecvError::Kind::closed);
}

}  // namespace

TEST(RegistrationLoopback, RegistersWhenTheApiHostComesBack) {
    if (std::getenv(kChildVariable) != nullptr) {
        registers_when_the_api_host_comes_back();
        return;
    }

    // The host names of the fake's default layout; the port is the child's.
    fakecp::TempFolder folder("velder-registration-hosts");
    const auto hosts = folder.path() / "hosts";
    fakecp::write_hosts_file(hosts, {{"127.0.0.2", {"acme.id.korvel.test", "acme.api.korvel.test"}},
                                     {"127.0.0.3", {"acme.ec.korvel.test"}}});
    if (fakecp::run_process(fakecp::private_hosts_command(hosts, {"true"})).exit_code != 0) {
        GTEST_SKIP() << "no private mount namespace available";
    }

    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto child = fakecp::run_process(
        fakecp::private_hosts_command(hosts, {"/usr/bin/env", std::string(kChildVariable) + "=1", self,
                                              "--gtest_filter=RegistrationLoopback.RegistersWhenTheApiHostComesBack"}),
        120s);
    EXPECT_FALSE(child.timed_out);
    EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}
