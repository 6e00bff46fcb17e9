#include "app/service_server_guard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

using namespace velder::app;

TEST(ServiceServerGuard, LoopbackAuthorityForms) {
    struct Case {
        std::string_view authority;
        bool loopback;
    };
    const Case cases[] = {
        {"localhost", true},          {"localhost:51234", true},  {"LocalHost:1", true},
        {"localhost:", true},         {"127.0.0.1", true},        {"127.0.0.1:80", true},
        {"[::1]", true},              {"[::1]:51234", true},      {"", false},
        {"localhost.", false},        {"localhost:80x", false},   {"localhost:-1", false},
        {"127.0.0.1.evil.test", false}, {"127.0.0.2", false},     {"[::1", false},
        {"[::1]x", false},            {"::1", false},             {"[0:0:0:0:0:0:0:1]", false},
        {"user@localhost", false},    {"evil.test", false},       {"localhost:1:2", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_loopback_authority(c.authority), c.loopback) << c.authority;
}

TEST(ServiceServerGuard, RefusesBrowserMarkedRequests) {
    struct Case {
        const char* name;
        ServiceRequestHead head;
        bool allowed;
    };
    const Case cases[] = {
        {"bare request", {}, true},
        {"local host", {{}, {}, {"127.0.0.1:51234"}, {}}, true},
        {"fetch site none", {{}, {"none"}, {"localhost"}, {}}, true},
        {"any origin", {{"http://localhost:51234"}, {}, {"localhost"}, {}}, false},
        {"empty origin", {{""}, {}, {}, {}}, false},
        {"cross-site fetch", {{}, {"cross-site"}, {}, {}}, false},
        {"same-origin fetch", {{}, {"same-origin"}, {}, {}}, false},
        {"second fetch site header", {{}, {"none", "same-site"}, {}, {}}, false},
        {"foreign host", {{}, {}, {"evil.test"}, {}}, false},
        {"two hosts", {{}, {}, {"localhost", "localhost"}, {}}, false},
        {"foreign absolute target", {{}, {}, {"localhost"}, std::string_view("evil.test")}, false},
        {"local absolute target", {{}, {}, {}, std::string_view("localhost:1")}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(service_request_allowed(c.head), c.allowed) << c.name;
}

TEST(ServiceServerGuard, TargetPathAndAuthority) {
    struct Case {
        std::string_view target;
        std::string_view path;
        std::optional<std::string_view> authority;
    };
    const Case cases[] = {
        {"/health", "/health", std::nullopt},
        {"/health?x=1&y", "/health", std::nullopt},
        {"/health/", "/health/", std::nullopt},
        {"http://localhost:51234/quit?now", "/quit", "localhost:51234"},
        {"http://evil.test", "/", "evil.test"},
        {"http://evil.test?x", "/", "evil.test"},
        {"*", "*", std::nullopt},
        {"localhost:51234", "localhost:51234", std::nullopt},
    };
    for (const Case& c : cases) {
        const ServiceTarget t = split_service_target(c.target);
        EXPECT_EQ(t.path, c.path) << c.target;
        EXPECT_EQ(t.authority, c.authority) << c.target;
    }
}
