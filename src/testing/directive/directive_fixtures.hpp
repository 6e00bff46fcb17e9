#pragma once
// Sample directives in the control plane's wire form, as JSON values (keys
// in byte order), and builders that change one part of such a document.
//
//   json::Value d = with_inject(postgres_sample_directive(), POSTGRES_INJECT());
//   d = with_error(std::move(d), "policy warning", "warning");
//   auto directive = json::from_value<directive::VelderDirective>(d);
//
// A builder given a document of the wrong shape aborts the current test or
// task (MockAbort). Every host name is a reserved one, so no fixture can
// reach a real host.
#include <optional>
#include <string>

#include "json/value.hpp"

namespace velder::testing {

// The base document, with `service_endpoint` as targetWorkload.serviceEndpoint.
json::Value sample_directive(json::Value service_endpoint);

// The base document for one application protocol each.
json::Value postgres_sample_directive();
json::Value redis_sample_directive();
json::Value redshift_sample_directive();
json::Value mysql_sample_directive();
json::Value http_sample_directive();
json::Value snowflake_sample_directive();

// Each sets one member and returns the document; other members stay.
json::Value with_action(json::Value doc, std::string action);
json::Value with_error(json::Value doc, std::string message, std::string severity);
json::Value with_client_workload(json::Value doc, json::Value client_workload);
// targetWorkload.id and .name; null where absent.
json::Value with_server_workload(json::Value doc, std::optional<std::string> id, std::optional<std::string> name);
json::Value with_service_endpoint(json::Value doc, json::Value service_endpoint);
json::Value with_zarv_functions(json::Value doc, json::Value zarv_functions);
json::Value with_client_tls(json::Value doc);
// targetWorkload = {"action":"forward"} and nothing else.
json::Value with_forward_only_target(json::Value doc);
// clientWorkload = null (the member stays).
json::Value without_client_workload(json::Value doc);
// targetWorkload.filters = {"inject": <a copy of inject>}, replacing any filters.
json::Value with_inject(json::Value doc, const json::Value& inject);
// agent = the value; a null document becomes an object first.
json::Value with_agent(json::Value doc, json::Value agent);

// Inject filters for every kind, built once and kept for the process.
const json::Value& HTTP_BODY_INJECT();
const json::Value& HTTP_HEADER_INJECT();
const json::Value& HTTP_MATCHED_BODY_INJECT();
const json::Value& SNOWFLAKE_LOGIN_INJECT();
const json::Value& POSTGRES_INJECT();
const json::Value& POSTGRES_CREDENTIAL_INJECT();
const json::Value& REDSHIFT_INJECT();
const json::Value& REDSHIFT_CREDENTIAL_INJECT();
const json::Value& MYSQL_INJECT();
const json::Value& REDIS_INJECT();

// The literal password of SNOWFLAKE_LOGIN_INJECT (no credential reference).
inline constexpr const char* kSnowflakeFixturePassword = "plume_zenithx9";

}  // namespace velder::testing
