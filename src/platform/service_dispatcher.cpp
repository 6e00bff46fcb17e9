#include "platform/service_dispatcher.hpp"

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "logging/log.hpp"
#include "platform/unique_fd.hpp"

namespace velder::platform {
namespace {

struct Dispatcher {
    std::mutex mutex;
    bool running = false;
    std::string service_name;
    std::shared_ptr<ServiceControlHandler> handler;
    std::uint64_t next_handle = 1;
    unsigned pending_stops = 0;
    bool service_done = false;
    int wake_fd = -1;
};

Dispatcher& dispatcher() {
    static auto* instance = new Dispatcher();
    return *instance;
}

tl::unexpected<ServiceError> os_error(std::string_view what, int err) {
    return tl::unexpected(ServiceError{std::string(what) + ": " + std::system_category().message(err)});
}

void wake(int fd) {
    const std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Reads every queued signal; returns how many stops they make.
unsigned read_signals(int signal_fd) {
    unsigned stops = 0;
    signalfd_siginfo info;
    while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        VELDER_LOG_DEBUG(kServiceControlLogTarget, "Received signal {}; sending the Stop control.",
                         info.ssi_signo == SIGTERM ? "SIGTERM" : "SIGINT");
        ++stops;
    }
    return stops;
}

// Hands pending stops to the registered handler, outside the lock: the
// handler may block.
void deliver_pending(Dispatcher& d) {
    for (;;) {
        std::shared_ptr<ServiceControlHandler> handler;
        {
            std::lock_guard lock(d.mutex);
            if (!d.handler || d.pending_stops == 0) return;
            --d.pending_stops;
            handler = d.handler;
        }
        (*handler)(kServiceControlStop, 0, nullptr);
    }
}

void run_loop(Dispatcher& d, int signal_fd, int wake_fd) {
    for (;;) {
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            VELDER_LOG_ERROR(kServiceControlLogTarget, "Service control dispatcher cannot wait: {}",
                             std::system_category().message(errno));
            return;
        }
        if (fds[0].revents & POLLIN) {
            const unsigned stops = read_signals(signal_fd);
            std::lock_guard lock(d.mutex);
            // Before a handler exists one stop is enough to remember.
            d.pending_stops = d.handler ? d.pending_stops + stops
                                        : std::min(1u, d.pending_stops + stops);
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count);
        }
        deliver_pending(d);
        std::lock_guard lock(d.mutex);
        if (d.service_done) return;
    }
}

}  // namespace

tl::expected<void, ServiceError> start_service_ctrl_dispatcher(std::string_view service_name,
                                                               ServiceMain service_main) {
    auto& d = dispatcher();
    {
        std::lock_guard lock(d.mutex);
        if (d.running) return tl::unexpected(ServiceError{"the service control dispatcher is already running"});
        d.running = true;
    }
    auto fail = [&d](tl::unexpected<ServiceError> error) {
        std::lock_guard lock(d.mutex);
        d.running = false;
        d.wake_fd = -1;
        return error;
    };

    const sigset_t set = stop_signals();
    // Blocked before the service thread exists, so every later thread
    // inherits the mask and the signals wait for the signalfd.
    if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0)
        return fail(os_error("unable to block the stop signals", err));
    UniqueFd signal_fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (signal_fd.get() < 0) return fail(os_error("unable to create the signal descriptor", errno));
    UniqueFd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_fd.get() < 0) return fail(os_error("unable to create the wake-up descriptor", errno));

    {
        std::lock_guard lock(d.mutex);
        d.service_name = std::string(service_name);
        d.handler.reset();
        d.pending_stops = 0;
        d.service_done = false;
        d.wake_fd = wake_fd.get();
    }

    std::thread service;
    try {
        service = std::thread([&d, &service_main, name = std::string(service_name)] {
            service_main({name});
            {
                std::lock_guard lock(d.mutex);
                d.service_done = true;
                if (d.wake_fd >= 0) wake(d.wake_fd);
            }
        });
    } catch (const std::system_error& e) {
        return fail(tl::unexpected(ServiceError{std::string("unable to start the service thread: ") + e.what()}));
    }

    run_loop(d, signal_fd.get(), wake_fd.get());
    service.join();

    // Signals that came too late are dropped rather than left pending for a
    // later dispatcher in the same process.
    read_signals(signal_fd.get());
    std::shared_ptr<ServiceControlHandler> handler;
    {
        std::lock_guard lock(d.mutex);
        d.running = false;
        d.wake_fd = -1;
        handler = std::move(d.handler);
    }
    return {};
}

namespace detail {

tl::expected<ServiceStatusHandle, ServiceError> register_with_dispatcher(
    std::string_view service_name, ServiceControlHandler handler) {
    auto& d = dispatcher();
    std::lock_guard lock(d.mutex);
    if (!d.running || d.service_name != service_name)
        return tl::unexpected(ServiceError{"no service control dispatcher runs for the service " +
                                           std::string(service_name)});
    d.handler = std::make_shared<ServiceControlHandler>(std::move(handler));
    const ServiceStatusHandle handle{d.next_handle++};
    // A stop that came before the handler is delivered now.
    if (d.pending_stops > 0) wake(d.wake_fd);
    return handle;
}

}  // namespace detail
}  // namespace velder::platform
