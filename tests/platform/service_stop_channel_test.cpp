#include "platform/service_stop_channel.hpp"

#include <pthread.h>

#include <optional>
#include <utility>

#include <gtest/gtest.h>

// Every mutex unlock of this program comes through here (the link wraps
// pthread_mutex_unlock): the read below is instrumented, so the address
// sanitizer reports an unlock of a mutex whose memory is already freed,
// which the C library's own code would do unseen.
extern "C" int __real_pthread_mutex_unlock(pthread_mutex_t* mutex);
extern "C" int __wrap_pthread_mutex_unlock(pthread_mutex_t* mutex) {
    [[maybe_unused]] const unsigned char first = *reinterpret_cast<volatile const unsigned char*>(mutex);
    return __real_pthread_mutex_unlock(mutex);
}

namespace velder::platform {
namespace {

// Whichever end goes last drops the channel's state as it closes: the state's
// lock is released before the state is.
TEST(ServiceStopChannel, TheLastEndToCloseFreesTheStateAfterItsLock) {
    {
        std::optional<std::pair<ServiceStopSender, ServiceStopReceiver>> channel(make_service_stop_channel());
        auto receiver = std::move(channel->second);
        auto sender = std::move(channel->first);
        channel.reset();
        ASSERT_TRUE(sender.send());
        {
            const ServiceStopReceiver gone = std::move(receiver);
        }
        EXPECT_FALSE(sender.send()) << "the receiver is gone";
    }  // the sender closes last
    {
        std::optional<std::pair<ServiceStopSender, ServiceStopReceiver>> channel(make_service_stop_channel());
        auto receiver = std::move(channel->second);
        {
            const ServiceStopSender gone = std::move(channel->first);
        }
        channel.reset();
        EXPECT_EQ(receiver.try_receive(), ServiceStopReceiver::Poll::closed);
    }  // the receiver closes last
    {
        // Closed by a move assignment that replaces the last end.
        auto [sender, receiver] = make_service_stop_channel();
        { const ServiceStopSender dropped = std::move(sender); }
        auto [other_sender, other_receiver] = make_service_stop_channel();
        receiver = std::move(other_receiver);
        ASSERT_TRUE(other_sender.send());
        EXPECT_EQ(receiver.try_receive(), ServiceStopReceiver::Poll::message);
    }
}

}  // namespace
}  // namespace velder::platform
