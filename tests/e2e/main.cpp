// The end-to-end program runs the built agent, whose assessment gathering
// probes the cloud metadata addresses. Before any test starts the program
// moves into a network namespace of its own with only loopback up: the fake
// control plane, nginx, curl and the agent meet on that loopback, and
// whatever the agent would send elsewhere fails at once inside it.
#include <gtest/gtest.h>

#include "agent_process.hpp"

int main(int argc, char** argv) {
    velder::e2e::enter_private_network();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
