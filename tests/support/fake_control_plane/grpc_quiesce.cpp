// grpc releases its last reference on whichever thread drops it; when that is
// one of its own threads, the clean-up runs on a detached thread that the
// process exit can cut short, leaving OpenSSL's per-thread state of grpc's
// workers behind for the leak checker. At the end of the test run, wait for
// any clean-up in progress (grpc_init waits for it) and then shut grpc down
// on this thread, which joins its workers.
#include <grpc/grpc.h>
#include <gtest/gtest.h>

namespace velder::fakecp {
namespace {

class GrpcQuiesce final : public ::testing::Environment {
public:
    void TearDown() override {
        grpc_init();
        grpc_shutdown_blocking();
    }
};

}  // namespace

// Referenced by the servers, so that every test program that starts one
// links this file and registers the environment.
extern const bool kGrpcQuiesceRegistered = ::testing::AddGlobalTestEnvironment(new GrpcQuiesce) != nullptr;

}  // namespace velder::fakecp
