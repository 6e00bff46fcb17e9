#pragma once
// The Postgres sample directive, as the directive reader gives it, with a
// resource set id: the directive of base-context tests.
#include <gtest/gtest.h>

#include "directive/directive.hpp"
#include "json/value.hpp"
#include "testing/directive/directive_fixtures.hpp"

namespace velder::proxy::test {

// The sample's service endpoint host, directive id and workloads.
inline constexpr const char* kSampleHost = "orders.postgres.example";
inline constexpr const char* kSampleDirectiveId = "d86868a8-58de-4b52-b8c2-a68c2be906cf";
inline constexpr const char* kSampleClientId = "53e710eb-e1b9-4cb0-a060-b917f43d91bb";
inline constexpr const char* kSampleClientName = "my_client_workload";
inline constexpr const char* kSampleServerId = "44753a8d-4423-476c-b3b8-a2472ac0ed65";
inline constexpr const char* kSampleServerName = "my_server_workload";

inline directive::VelderDirective sample_directive() {
    json::Value doc = testing::postgres_sample_directive();
    doc.as_object().insert_or_assign("resourceSetId", "rs-7");
    auto d = directive::parse_velder_directive_from_value(doc);
    EXPECT_TRUE(d) << d.error().text();
    return d ? std::move(*d) : directive::VelderDirective{};
}

}  // namespace velder::proxy::test
