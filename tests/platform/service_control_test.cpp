#include "platform/service_control.hpp"

#include <csignal>
#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "notify_listener.hpp"
#include "platform/service_dispatcher.hpp"

namespace velder::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Records what start-up asks of the service manager.
class FakeScm final : public ServiceControlManager {
public:
    std::optional<std::string> register_error;
    std::optional<std::string> status_error;
    std::string registered_name;
    ServiceControlHandler handler;
    std::vector<ServiceStatus> reports;

    tl::expected<ServiceStatusHandle, ServiceError> register_service_ctrl_handler(
        std::string_view name, ServiceControlHandler h) override {
        if (register_error) return tl::unexpected(ServiceError{*register_error});
        registered_name = std::string(name);
        handler = std::move(h);
        return ServiceStatusHandle{7};
    }
    tl::expected<void, ServiceError> set_service_status(ServiceStatusHandle handle,
                                                        const ServiceStatus& status) override {
        EXPECT_EQ(handle, ServiceStatusHandle{7});
        reports.push_back(status);
        if (status_error) return tl::unexpected(ServiceError{*status_error});
        return {};
    }
};

TEST(ServiceStopHandler, AnswersEachControl) {
    logging::CapturedLines log;
    auto [sender, receiver] = make_service_stop_channel();
    ServiceStopContext context(std::move(sender));

    for (std::uint32_t other : {kServiceControlPause, kServiceControlContinue, kServiceControlShutdown,
                                std::uint32_t{0x0F}, std::uint32_t{0}, std::uint32_t{999}}) {
        EXPECT_EQ(service_stop_handler(other, 0, nullptr, context), kErrorCallNotImplemented) << other;
    }
    EXPECT_EQ(service_stop_handler(kServiceControlInterrogate, 0, nullptr, context), kNoError);
    EXPECT_EQ(receiver.try_receive(), ServiceStopReceiver::Poll::empty);
    EXPECT_TRUE(log.messages().empty());

    EXPECT_EQ(service_stop_handler(kServiceControlStop, 0, nullptr, context), kNoError);
    EXPECT_TRUE(log.has_message("Received a stop command from the Service Control Manager."));
    EXPECT_TRUE(log.contains("INFO korvel_velder::shutdown_handling::windows - Received a stop"));

    // A second Stop finds the sending end released: refused, without blocking.
    EXPECT_EQ(service_stop_handler(kServiceControlStop, 0, nullptr, context), kErrorServiceCannotAcceptCtrl);
    EXPECT_EQ(service_stop_handler(kServiceControlInterrogate, 0, nullptr, context), kNoError);

    // Exactly one message, then the channel reads as closed.
    EXPECT_EQ(receiver.try_receive(), ServiceStopReceiver::Poll::message);
    EXPECT_EQ(receiver.try_receive(), ServiceStopReceiver::Poll::closed);
}

TEST(ServiceStopHandler, StopWithTheReceiverGoneIsRefusedAndLogged) {
    logging::CapturedLines log;
    auto [sender, receiver] = make_service_stop_channel();
    ServiceStopContext context(std::move(sender));
    { ServiceStopReceiver gone = std::move(receiver); }

    EXPECT_EQ(service_stop_handler(kServiceControlStop, 0, nullptr, context), kErrorServiceCannotAcceptCtrl);
    EXPECT_TRUE(log.has_message("unable to send shutdown message to the Velder handler"));
}

enum class Outcome { message, closed, aborted, timeout };

// Waits in receive() on a two-thread runtime while `act` runs on this thread.
Outcome receive_while(const std::function<void(ServiceStopSender&, asio::io_context&,
                                               asio::cancellation_signal&)>& act) {
    auto [sender, receiver] = make_service_stop_channel();
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::promise<Outcome> result;
    asio::co_spawn(io, receiver.receive(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, bool got) {
                       if (!e) return result.set_value(got ? Outcome::message : Outcome::closed);
                       try {
                           std::rethrow_exception(e);
                       } catch (const boost::system::system_error& err) {
                           EXPECT_EQ(err.code(), asio::error::operation_aborted);
                       }
                       result.set_value(Outcome::aborted);
                   }));
    std::thread a([&] { io.run(); });
    std::thread b([&] { io.run(); });
    std::this_thread::sleep_for(50ms);  // most likely suspended by now; correct either way
    act(sender, io, cancel);
    auto future = result.get_future();
    const Outcome outcome = future.wait_for(5s) == std::future_status::ready ? future.get() : Outcome::timeout;
    io.stop();
    a.join();
    b.join();
    return outcome;
}

TEST(ServiceStopChannel, WaitingReceiveEnds) {
    EXPECT_EQ(receive_while([](auto& sender, auto&, auto&) { ASSERT_TRUE(sender.send()); }), Outcome::message);
    EXPECT_EQ(receive_while([](auto& sender, auto&, auto&) { ServiceStopSender gone = std::move(sender); }),
              Outcome::closed);
    EXPECT_EQ(receive_while([](auto&, asio::io_context& io, asio::cancellation_signal& cancel) {
                  asio::post(io, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
              }),
              Outcome::aborted);
}

TEST(ServiceStopChannel, MessageSentBeforeTheSenderWentIsTakenFirst) {
    auto [sender, receiver] = make_service_stop_channel();
    ASSERT_TRUE(sender.send());
    EXPECT_FALSE(sender.send());  // capacity 1
    { ServiceStopSender gone = std::move(sender); }
    EXPECT_EQ(receiver.try_receive(), ServiceStopReceiver::Poll::message);
    EXPECT_EQ(receiver.try_receive(), ServiceStopReceiver::Poll::closed);
}

TEST(RegisterServiceControl, RegistersAndReportsRunning) {
    FakeScm scm;
    auto reg = register_service_control(scm);
    ASSERT_TRUE(reg) << reg.error().text;
    EXPECT_EQ(scm.registered_name, "korvel_velder");
    EXPECT_EQ(scm.reports, std::vector<ServiceStatus>{running_status()});
    EXPECT_EQ(reg->status_handle, ServiceStatusHandle{7});

    EXPECT_EQ(scm.handler(kServiceControlStop, 0, nullptr), kNoError);
    EXPECT_EQ(reg->stop_receiver.try_receive(), ServiceStopReceiver::Poll::message);
}

TEST(RegisterServiceControl, PassesFailuresOn) {
    FakeScm refused;
    refused.register_error = "access denied";
    auto reg = register_service_control(refused);
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error().text, "access denied");
    EXPECT_TRUE(refused.reports.empty());

    FakeScm unreported;
    unreported.status_error = "status refused";
    reg = register_service_control(unreported);
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error().text, "status refused");

    // On Linux a handler needs the dispatcher of this process.
    LinuxServiceControlManager linux_scm(std::nullopt);
    reg = register_service_control(linux_scm);
    ASSERT_FALSE(reg);
    EXPECT_NE(reg.error().text.find("no service control dispatcher"), std::string::npos);
}

struct SignalCase {
    int signo;
    bool before_registration;
};

class DispatcherSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(DispatcherSignal, BecomesExactlyOneStopControl) {
    const auto [signo, before] = GetParam();
    LinuxServiceControlManager scm(std::nullopt);
    std::atomic<int> stops{0};
    std::atomic<int> others{0};
    std::promise<void> first_stop;
    bool registered = false;
    bool delivered = false;
    std::vector<std::string> args;

    const auto ran = start_service_ctrl_dispatcher(kServiceName, [&](std::vector<std::string> a) {
        args = std::move(a);
        if (before) ::kill(::getpid(), signo);
        registered = scm.register_service_ctrl_handler(kServiceName, [&](std::uint32_t control, std::uint32_t,
                                                                         void*) {
            if (control != kServiceControlStop) {
                ++others;
            } else if (stops++ == 0) {
                first_stop.set_value();
            }
            return kNoError;
        }).has_value();
        if (!before) ::kill(::getpid(), signo);
        delivered = first_stop.get_future().wait_for(5s) == std::future_status::ready;
        std::this_thread::sleep_for(50ms);  // room for a duplicate to show up
    });

    ASSERT_TRUE(ran) << ran.error().text;
    EXPECT_EQ(args, std::vector<std::string>{"korvel_velder"});
    EXPECT_TRUE(registered);
    EXPECT_TRUE(delivered);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(others, 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, DispatcherSignal,
                         ::testing::Values(SignalCase{SIGTERM, false}, SignalCase{SIGINT, false},
                                           SignalCase{SIGTERM, true}),
                         [](const auto& info) {
                             return std::string(info.param.signo == SIGTERM ? "Term" : "Int") +
                                    (info.param.before_registration ? "BeforeRegistration" : "");
                         });

TEST(Dispatcher, OnlyOneAtATimeAndOnlyItsServiceName) {
    std::optional<ServiceError> nested;
    std::optional<ServiceError> wrong_name;
    const auto ran = start_service_ctrl_dispatcher(kServiceName, [&](auto) {
        auto again = start_service_ctrl_dispatcher(kServiceName, [](auto) {});
        if (!again) nested = again.error();
        auto reg = LinuxServiceControlManager(std::nullopt)
                       .register_service_ctrl_handler("other_service", [](auto, auto, auto) { return kNoError; });
        if (!reg) wrong_name = reg.error();
    });
    ASSERT_TRUE(ran);
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->text, "the service control dispatcher is already running");
    EXPECT_TRUE(wrong_name);
}

// The whole Linux path: SIGTERM -> Stop control -> service-stop channel ->
// StopPending and Stopped, with the notify socket seeing each report.
TEST(ServiceControl, SigtermThroughToStatusReports) {
    test::NotifyListener listener;
    ASSERT_TRUE(listener.bound());
    logging::CapturedLines log;
    LinuxServiceControlManager scm(listener.address());

    std::optional<std::string> ready, stopping, after_stopped;
    std::string error;
    bool got_stop = false;
    bool closed_after = false;

    const auto ran = start_service_ctrl_dispatcher(kServiceName, [&](auto) {
        asio::io_context io;
        asio::steady_timer guard(io, 10s);
        guard.async_wait([&](auto ec) {
            if (!ec) io.stop();
        });
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto reg = register_service_control(scm);
                if (!reg) {
                    error = reg.error().text;
                } else {
                    ready = listener.receive();
                    ::kill(::getpid(), SIGTERM);
                    got_stop = co_await reg->stop_receiver.receive();
                    closed_after = !co_await reg->stop_receiver.receive();
                    if (auto r = scm.set_service_status(reg->status_handle, stop_pending_status()); !r)
                        error = r.error().text;
                    stopping = listener.receive();
                    if (auto r = scm.set_service_status(reg->status_handle, stopped_status()); !r)
                        error = r.error().text;
                    after_stopped = listener.receive(100ms);
                }
                guard.cancel();
            },
            asio::detached);
        io.run();
    });

    ASSERT_TRUE(ran);
    EXPECT_EQ(error, "");
    EXPECT_EQ(ready, "READY=1");
    EXPECT_TRUE(got_stop);
    EXPECT_TRUE(closed_after);
    EXPECT_EQ(stopping, "STOPPING=1\nEXTEND_TIMEOUT_USEC=30000000");
    EXPECT_EQ(after_stopped, std::nullopt);
    EXPECT_TRUE(log.has_message("Received a stop command from the Service Control Manager."));
    EXPECT_TRUE(log.contains("DEBUG korvel_velder::shutdown_handling::windows - Service status Running"));
    EXPECT_TRUE(log.contains("Service status StopPending (checkpoint 1, wait hint 30000 ms, exit code 0)."));
    EXPECT_TRUE(log.contains("Service status Stopped (checkpoint 2"));
}

TEST(ServiceControl, NotifySocketFailureFailsTheReport) {
    LinuxServiceControlManager scm(std::string("@velder-test-nobody-listens-here"));
    const auto r = scm.set_service_status(ServiceStatusHandle{1}, running_status());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("unable to notify systemd at @velder-test-nobody-listens-here"),
              std::string::npos);
    // No systemd: nothing to tell, nothing fails. Stopped sends no datagram.
    EXPECT_TRUE(LinuxServiceControlManager(std::nullopt).set_service_status(ServiceStatusHandle{1}, running_status()));
    EXPECT_TRUE(scm.set_service_status(ServiceStatusHandle{1}, stopped_status()));
    EXPECT_FALSE(scm.set_service_status(ServiceStatusHandle{}, stopped_status()));
}

}  // namespace
}  // namespace velder::platform
