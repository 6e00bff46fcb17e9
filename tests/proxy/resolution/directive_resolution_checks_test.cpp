// The target host rule of resolved directives.
#include <gtest/gtest.h>

#include <string>

#include "proxy/resolution/directive_resolution_checks.hpp"

namespace velder::proxy {
namespace {

TEST(DirectiveResolutionChecks, TargetHostRule) {
    const std::string label63(63, 'a');
    std::string long_host;
    while (long_host.size() < 250) long_host += label63.substr(0, 9) + ".";
    long_host += "abc";  // 253 characters
    ASSERT_EQ(long_host.size(), 253u);
    struct Case {
        std::string host;
        bool valid;
    } cases[] = {
        {"db.internal", true},
        {"DB-1.Example.COM", true},
        {"localhost", true},
        {"10.1.2.3", true},
        {"::1", true},
        {"2001:db8::8a2e:370:7334", true},
        {"::ffff:10.0.0.1", true},
        {label63 + ".example", true},
        {long_host, true},
        {"[::1]", false},
        {"fe80::1%eth0", false},
        {"db.internal:5432", false},
        {"db_internal", false},
        {"", false},
        {"db.internal.", false},
        {".db", false},
        {"a..b", false},
        {"-db.internal", false},
        {"db-.internal", false},
        {label63 + "a.example", false},
        {long_host + "d", false},
        {"d\xc3\xa9.example", false},
        {"db internal", false},
        {std::string("10.0.0.1\0x", 10), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_target_host(c.host), c.valid) << '"' << c.host << '"';
}

}  // namespace
}  // namespace velder::proxy
