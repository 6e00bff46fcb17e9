// get_commands against the fake's GetCommands stream: prompts, unknown
// commands, the prompt watchdog (shortened: one "second" is 100 ms here) and
// the ends of the stream.
#include <gtest/gtest.h>

// First: the fake names grpc++ as `grpc`, which our own velder::grpc would hide.
#include "support/fake_control_plane/fake_control_plane.hpp"

#include "controlplane/command_test_support.hpp"
#include "controlplane/connection_status.hpp"
#include "logging/capture.hpp"
#include "runtime/task.hpp"

namespace velder::controlplane::test {
namespace {

using namespace std::chrono_literals;
using fakecp::GrpcReply;
using fakecp::Rpc;
using Kind = CommandsError::Kind;

korvel::CommandResponse command(int number) {
    korvel::CommandResponse c;
    c.set_command(static_cast<korvel::Command>(number));
    return c;
}

using CommandStreamTest = CommandLayerTest;

TEST_F(CommandStreamTest, AnswersPromptsThenDeclaresTheChannelBrokenAfterTheSilence) {
    auto cp = layer(true, 100ms);
    logging::CapturedLines log;
    set_status_connected();
    auto task = rt.spawn(cp.get_commands("{\"agent_assessment\":\"{\\\"v\\\":1}\"}", 3));
    auto stream = fake().commander().next_stream(5s);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->call().request_as<korvel::CommandRequest>().agent_assessment(),
              "{\"agent_assessment\":\"{\\\"v\\\":1}\"}");

    korvel::ConfigurationResponse config;
    config.set_configuration("cfg");
    fake().commander().script(Rpc::GetConfiguration, GrpcReply::message(config));
    fake().commander().script(Rpc::GetConfiguration, GrpcReply::status(::grpc::StatusCode::INTERNAL, "boom"));
    ASSERT_TRUE(stream->push(command(1)));
    ASSERT_TRUE(fake().commander().wait_for_calls(Rpc::GetConfiguration, 1, 5s));
    ASSERT_TRUE(stream->push(command(1)));  // its failure does not end the stream
    ASSERT_TRUE(fake().commander().wait_for_calls(Rpc::GetConfiguration, 2, 5s));
    ASSERT_TRUE(stream->push(command(7)));
    ASSERT_TRUE(stream->push(command(0)));

    // Silence: 300 ms later the watchdog fires.
    auto error = runtime::block_on(rt, task.join());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::BrokenChannel);
    EXPECT_FALSE(is_control_plane_connected());
    EXPECT_EQ(connection_status_channel().receiver.borrow(), CloudConnectionStatus::Disconnected);

    auto configs = fake().commander().calls(Rpc::GetConfiguration);
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[0].request_as<korvel::ConfigurationRequest>().agent_assessment(),
              "{\"agent_assessment\":\"{\\\"v\\\":1}\"}");
    EXPECT_TRUE(configs[0].timeout.has_value());
    EXPECT_TRUE(has_line(log, "INFO", "korvel_controlplane::commands",
                         "Successfully retrieved configuration: Response { metadata: ", true));
    EXPECT_TRUE(log.contains("message: ConfigurationResponse { configuration: \"cfg\" }"));
    EXPECT_TRUE(log.has_message("Unable to get configuration: code: Internal, message: \"boom\""));
    EXPECT_TRUE(has_line(log, "INFO", "korvel_controlplane::commands", "Unknown command=CommandResponse { command: 7 }"));
    EXPECT_TRUE(
        has_line(log, "INFO", "korvel_controlplane::commands", "Unknown command=CommandResponse { command: Unknown }"));
    EXPECT_TRUE(has_line(log, "ERROR", "korvel_controlplane::commands",
                         "Unable to get configuration: code: Internal, message: \"boom\""));
    EXPECT_TRUE(has_line(log, "ERROR", "korvel_controlplane::commands",
                         "No GetCommands prompt received from server. Assuming channel is broken."));
}

TEST_F(CommandStreamTest, PromptsKeepTheStreamAliveAcrossSeveralLimits) {
    auto cp = layer(true, 100ms);
    auto task = rt.spawn(cp.get_commands("{}", 3));  // 300 ms
    auto stream = fake().commander().next_stream(5s);
    ASSERT_TRUE(stream);
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(150ms);
        ASSERT_TRUE(stream->push(command(0))) << i;  // 900 ms in all, never 300 ms silent
    }
    auto error = runtime::block_on(rt, task.join());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::BrokenChannel);
    EXPECT_TRUE(stream->wait_until_over(5s));
}

TEST_F(CommandStreamTest, TheEndsOfTheStreamReturnAtOnce) {
    auto cp = layer(true, 1s);
    struct Case {
        const char* name;
        std::function<void(fakecp::CommandStream&)> end;
        std::string text;
    };
    const Case cases[] = {
        {"error status", [](fakecp::CommandStream& s) { s.finish(::grpc::StatusCode::UNAVAILABLE, "gone"); },
         "code: Unavailable, message: \"gone\""},
        {"finished OK", [](fakecp::CommandStream& s) { s.finish(::grpc::StatusCode::OK); },
         "code: Ok, message: \"the server ended the command stream\""},
    };
    for (const auto& c : cases) {
        set_status_connected();
        auto task = rt.spawn(cp.get_commands("{}", 65));
        auto stream = fake().commander().next_stream(5s);
        ASSERT_TRUE(stream) << c.name;
        c.end(*stream);
        auto error = runtime::block_on(rt, task.join());
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->kind(), Kind::GrpcResponseError) << c.name;
        EXPECT_EQ(error->text(), c.text) << c.name;
        EXPECT_TRUE(is_control_plane_connected()) << c.name;  // only the watchdog changes the status
    }

    fake().commander().script(Rpc::GetCommands, GrpcReply::status(::grpc::StatusCode::PERMISSION_DENIED, "no"));
    auto refused = run(cp.get_commands("{}", 65));
    EXPECT_EQ(refused.kind(), Kind::GrpcResponseError);
    EXPECT_EQ(refused.text(), "code: PermissionDenied, message: \"no\"");
}

}  // namespace
}  // namespace velder::controlplane::test
