#include "testing/directive/directive_fixtures.hpp"

#include <string_view>
#include <utility>

#include "testing/abort.hpp"

namespace velder::testing {
namespace {

using Object = json::Value::Object;
using Array = json::Value::Array;

Object& object_of(json::Value& doc) {
    if (!doc.is_object()) {
        abort_mock("the document is a JSON " + std::string(json::kind_name(doc.kind())) + ", not an object");
    }
    return doc.as_object();
}

// The member `key` of `doc`, itself an object.
Object& member_object(json::Value& doc, std::string_view key) {
    Object& object = object_of(doc);
    const auto member = object.find(key);
    if (member == object.end()) abort_mock("no entry found for key");
    if (!member->second.is_object()) {
        abort_mock("`" + std::string(key) + "` is a JSON " + std::string(json::kind_name(member->second.kind())) +
                   ", not an object");
    }
    return member->second.as_object();
}

void set(Object& object, std::string_view key, json::Value value) {
    object.insert_or_assign(std::string(key), std::move(value));
}

json::Value endpoint(const char* protocol, const char* host, int port) {
    return Object{{"applicationProtocol", protocol},
                  {"tls", true},
                  {"transportProtocol", "TCP"},
                  {"host", host},
                  {"port", port}};
}

json::Value body_filter(const char* path, const char* value) {
    return Object{{"path", path}, {"value", value}, {"action", "replace"}};
}

json::Value login_body() { return Array{body_filter("data.LOGIN_NAME", "$USERNAME"), body_filter("data.PASSWORD", "$PASSWORD")}; }

json::Value path_match(const char* path) { return Object{{"type", "path"}, {"value", path}}; }

json::Value inject(const char* kind, Object content) { return Object{{kind, std::move(content)}}; }

json::Value user_and_password(const char* kind) {
    return inject(kind, Object{{"username", "$USERNAME"}, {"password", "$PASSWORD"}});
}

}  // namespace

json::Value sample_directive(json::Value service_endpoint) {
    return Object{
        {"version", "1.0.0"},
        {"id", "d86868a8-58de-4b52-b8c2-a68c2be906cf"},
        {"issuedAt", "2021-12-17T18:08:56Z"},
        {"expirationTime", "2021-12-17T18:18:56Z"},
        {"clientWorkload", Object{{"id", "53e710eb-e1b9-4cb0-a060-b917f43d91bb"}, {"name", "my_client_workload"}}},
        {"targetWorkload", Object{{"id", "44753a8d-4423-476c-b3b8-a2472ac0ed65"},
                                  {"name", "my_server_workload"},
                                  {"serviceEndpoint", std::move(service_endpoint)},
                                  {"filters", nullptr},
                                  {"action", "forward"}}},
    };
}

json::Value postgres_sample_directive() { return sample_directive(endpoint("Postgres", "orders.postgres.example", 5432)); }
json::Value redis_sample_directive() { return sample_directive(endpoint("Redis", "sessions.redis.example", 6379)); }
json::Value redshift_sample_directive() {
    return sample_directive(endpoint("Redshift", "analytics.redshift.example", 5439));
}
json::Value mysql_sample_directive() { return sample_directive(endpoint("MySQL", "inventory.mysql.example", 3306)); }
json::Value http_sample_directive() { return sample_directive(endpoint("HTTP", "api.payments.example", 443)); }
json::Value snowflake_sample_directive() {
    return sample_directive(endpoint("Snowflake", "acme.snowflake.example", 443));
}

json::Value with_action(json::Value doc, std::string action) {
    set(member_object(doc, "targetWorkload"), "action", std::move(action));
    return doc;
}

json::Value with_error(json::Value doc, std::string message, std::string severity) {
    set(object_of(doc), "error", Object{{"message", std::move(message)}, {"severity", std::move(severity)}});
    return doc;
}

json::Value with_client_workload(json::Value doc, json::Value client_workload) {
    set(object_of(doc), "clientWorkload", std::move(client_workload));
    return doc;
}

json::Value with_server_workload(json::Value doc, std::optional<std::string> id, std::optional<std::string> name) {
    Object& target = member_object(doc, "targetWorkload");
    set(target, "id", id ? json::Value(std::move(*id)) : json::Value());
    set(target, "name", name ? json::Value(std::move(*name)) : json::Value());
    return doc;
}

json::Value with_service_endpoint(json::Value doc, json::Value service_endpoint) {
    set(member_object(doc, "targetWorkload"), "serviceEndpoint", std::move(service_endpoint));
    return doc;
}

json::Value with_zarv_functions(json::Value doc, json::Value zarv_functions) {
    set(object_of(doc), "zarvFunctions", std::move(zarv_functions));
    return doc;
}

json::Value with_client_tls(json::Value doc) {
    set(member_object(doc, "clientWorkload"), "tls", true);
    return doc;
}

json::Value with_forward_only_target(json::Value doc) {
    set(object_of(doc), "targetWorkload", Object{{"action", "forward"}});
    return doc;
}

json::Value without_client_workload(json::Value doc) {
    set(object_of(doc), "clientWorkload", nullptr);
    return doc;
}

json::Value with_inject(json::Value doc, const json::Value& inject) {
    set(member_object(doc, "targetWorkload"), "filters", Object{{"inject", inject}});
    return doc;
}

json::Value with_agent(json::Value doc, json::Value agent) {
    if (doc.is_null()) doc = Object{};
    if (!doc.is_object()) abort_mock("cannot access key \"agent\" in JSON " + std::string(json::kind_name(doc.kind())));
    set(doc.as_object(), "agent", std::move(agent));
    return doc;
}

const json::Value& HTTP_BODY_INJECT() {
    static const json::Value value = inject("http", Object{{"contentType", "application/json"}, {"body", login_body()}});
    return value;
}

const json::Value& HTTP_HEADER_INJECT() {
    static const json::Value value =
        inject("http", Object{{"headers", Array{Object{{"Authorization", "Bearer $CREDENTIAL"}, {"action", "replace"}}}}});
    return value;
}

const json::Value& HTTP_MATCHED_BODY_INJECT() {
    static const json::Value value = inject("http", Object{{"contentType", "application/json"},
                                                           {"match", path_match("/test/path/http_filter")},
                                                           {"body", login_body()}});
    return value;
}

const json::Value& SNOWFLAKE_LOGIN_INJECT() {
    static const json::Value value =
        inject("snowflake", Object{{"match", path_match("/session/v1/login-request")},
                                   {"body", Array{body_filter("data.user", "user_after"),
                                                  body_filter("data.password", kSnowflakeFixturePassword)}}});
    return value;
}

const json::Value& POSTGRES_INJECT() {
    static const json::Value value = user_and_password("postgres");
    return value;
}

const json::Value& POSTGRES_CREDENTIAL_INJECT() {
    static const json::Value value = inject("postgres", Object{{"password", "$CREDENTIAL"}});
    return value;
}

const json::Value& REDSHIFT_INJECT() {
    static const json::Value value = user_and_password("redshift");
    return value;
}

const json::Value& REDSHIFT_CREDENTIAL_INJECT() {
    static const json::Value value = inject("redshift", Object{{"password", "$CREDENTIAL"}});
    return value;
}

const json::Value& MYSQL_INJECT() {
    static const json::Value value = user_and_password("mysql");
    return value;
}

const json::Value& REDIS_INJECT() {
    static const json::Value value = user_and_password("redis");
    return value;
}

}  // namespace velder::testing
