// The command channel's connection step against the fake's grpc++ server:
// which roots it trusts, the published channel, and the PEM file loader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

// First: the fake names grpc++ as `grpc`, which our own velder::grpc would hide.
#include "support/fake_control_plane/fake_control_plane.hpp"

#include "controlplane/command_channel.hpp"
#include "controlplane/command_test_support.hpp"
#include "controlplane/connection_status.hpp"

namespace velder::controlplane::test {
namespace {

using fakecp::Rpc;

using CommandChannelTest = CommandLayerTest;

TEST_F(CommandChannelTest, WithoutTheTrustFileOnlySystemRootsAreTrusted) {
    CommandChannelOptions o = channel_options();
    o.root_store_filepath.reset();
    o.use_system_roots = true;
    auto refused = run(connect_control_plane_channel(fake().ec_url(), fixed_provider(), o));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Failed to connect to " + fake().ec_url() + ": ")) << refused.error();
    EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();

    // The same host is accepted once the file names its CA, system roots still on.
    o.root_store_filepath = fake().ca_file().string();
    auto accepted = run(connect_control_plane_channel(fake().ec_url(), fixed_provider(), o));
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_TRUE(is_control_plane_connected());
}

TEST_F(CommandChannelTest, ANewConnectionReplacesThePublishedChannelAndOldCopiesStillWork) {
    auto first = run(connect_control_plane_channel(fake().ec_url(), fixed_provider("tok-old"), channel_options()));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(run(stored_command_channel()), *first);
    auto second = run(connect_control_plane_channel(fake().ec_url(), fixed_provider("tok-new"), channel_options()));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(run(stored_command_channel()), *second);

    // A call that holds the replaced service goes on over it, with its provider.
    CommandLayerSettings s;
    s.client_source = [old = *first] { return client_over(old); };
    CommandLayerClient old_layer(std::move(s));
    fake().commander().clear_calls();
    (void)run(old_layer.get_directive("{}", "", "{}"));
    auto calls = fake().commander().calls(Rpc::GetPolicy);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].bearer_token(), "tok-old");
}

}  // namespace

TEST(LoadPemCertificate, GivesTheContentUnparsedOrTheReason) {
    const auto dir = std::filesystem::temp_directory_path() / ("velder-pem-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto not_a_cert = dir / "notes.pem";
    std::ofstream(not_a_cert, std::ios::binary) << "no certificate here\n";

    auto content = load_pem_certificate(not_a_cert.string());
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(*content, "no certificate here\n");

    auto missing = load_pem_certificate((dir / "missing.pem").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");

    // A directory opens but cannot be read.
    auto unreadable = load_pem_certificate(dir.string());
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "Failed to read file: Is a directory");

    std::filesystem::remove_all(dir);
}

}  // namespace velder::controlplane::test
