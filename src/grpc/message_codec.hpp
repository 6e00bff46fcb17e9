#pragma once
// Strict decoding of command-service responses and the diagnostic text form
// of every command-service message. Requests are encoded by protobuf itself
// (fields in number order, empty texts left out); responses are decoded here
// because the rules are stricter than protobuf's parser: a known field with
// the wrong wire type and a text that is not UTF-8 are errors, and the errors
// name the message and field.
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

namespace velder::grpc {

// A description that names the message and, where the fault lies inside a
// known field, the field: "cannot decode PolicyResponse.policy: ...".
struct DecodeError {
    std::string description;
};

// Decodes into `out` (cleared first). Known string fields need wire type 2
// and valid UTF-8, known enum fields wire type 0 (the low 32 bits are kept,
// named or not); the last occurrence wins. Unknown fields are skipped by
// wire type, groups up to 100 deep. On failure `out` is cleared again.
std::optional<DecodeError> decode_message(std::string_view bytes, google::protobuf::Message& out);

// `CommandResponse { command: GetConfiguration }`, `CommandResponse { command: 7 }`,
// `PolicyRequest { client_request: "..", agent_assessment: "..", workload_assessment: "" }`,
// `EventResponse`. Enum values print as the upper camel case of their schema
// name, unnamed numbers in decimal.
std::string message_text(const google::protobuf::Message& message);

}  // namespace velder::grpc
