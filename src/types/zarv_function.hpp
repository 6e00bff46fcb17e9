#pragma once
// Zarv functions: HTTP calls the agent makes on a workload's behalf to obtain
// credentials. The one kind is the credential function: its request parts
// and the response queries that pick credentials out of the response.
//
// JSON: {"type":"credential","data":{"httpRequest":{..},"responseQuery":[..]}}
// ("data" may precede "type"), or ["credential", {..}].
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "types/http_request_function_parts.hpp"
#include "types/response_query.hpp"

namespace velder::types {

struct CredentialFunction {
    HttpRequestFunctionParts http_request_parts;
    std::vector<ResponseQuery> response_query;  // may be empty
    bool operator==(const CredentialFunction&) const = default;
};

// The single variant Credential.
struct ZarvFunction {
    CredentialFunction credential;
    bool operator==(const ZarvFunction&) const = default;
};

// "credential function to <host>:<port>".
std::string fmt_credential_function(const CredentialFunction& f);
std::string fmt_zarv_function(const ZarvFunction& f);

json::Result<ZarvFunction> deserialize_zarv_function(std::string_view text);
json::Result<ZarvFunction> deserialize_zarv_function_from_value(const json::Value& value);

const json::Record<CredentialFunction>& json_record(const CredentialFunction*);

}  // namespace velder::types

namespace velder::json {

// Debug form: Credential(CredentialFunction { http_request_parts: .., response_query: [..] }).
template <>
struct Codec<types::ZarvFunction> {
    Result<void> read(Cursor& c, types::ZarvFunction& out) const;
    void debug(DebugWriter& d, const types::ZarvFunction& v) const;
};

}  // namespace velder::json
