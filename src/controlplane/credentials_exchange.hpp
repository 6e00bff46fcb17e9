#pragma once
// The JSON of the credentials exchange (GetCredentials). The operation
// itself is CommandLayerClient::get_credentials.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controlplane/control_plane_client.hpp"
#include "json/error.hpp"

namespace velder::controlplane {

// {"collection":[..],"credentials":[..],"directiveId":"..","version":"1.0.0"},
// compact with sorted keys; "collection" only when `collection` is given.
std::string build_credentials_request_json(const std::vector<std::string>& credential_names,
                                           const std::string& directive_id, const CollectedDataList& collection);

// {"version": text, "credentials": [{"name": text, "value": text|null}]};
// unknown keys ignored, a known key twice an error.
struct CredentialFromKorvelCloud {
    std::string name;
    std::optional<std::string> value;
};
struct CredentialsResponseJson {
    std::string version;
    std::vector<CredentialFromKorvelCloud> credentials;
};

json::Result<CredentialsResponseJson> parse_credentials_response(std::string_view text);

}  // namespace velder::controlplane
