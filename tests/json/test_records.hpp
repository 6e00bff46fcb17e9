#pragma once
// Small records shaped like the agent's own, for the reader and writer tests.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace velder::json::test {

enum class Severity { Info, Warning, Error };
enum class Mode { Full, None };

struct Workload {
    std::optional<std::string> id;
    std::optional<std::string> name;
    bool tls = false;
};

struct Endpoint {
    std::optional<std::string> application_protocol;
    std::string host;
    std::uint16_t port = 0;
    bool tls = false;
    Mode mode = Mode::Full;
};

struct Message {
    std::string message;
    Severity severity = Severity::Info;
};

struct Directive {
    std::string id;
    std::optional<std::string> resource_set_id;
    std::optional<Workload> client;
    Endpoint target;
    std::optional<std::vector<Message>> errors;
    std::map<std::string, std::string> match;
    std::optional<Value> data;
};

const Enum<Severity>& json_enum(const Severity*);
const Enum<Mode>& json_enum(const Mode*);
const Record<Workload>& json_record(const Workload*);
const Record<Endpoint>& json_record(const Endpoint*);
const Record<Message>& json_record(const Message*);
const Record<Directive>& json_record(const Directive*);

}  // namespace velder::json::test
