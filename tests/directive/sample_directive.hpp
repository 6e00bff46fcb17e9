#pragma once
// A directive holding every kind of record, and a builder of small ones.
#include <string>

namespace velder::directive::test {

inline const std::string kFullDirective = R"({
  "version": "1.0.0",
  "id": "d86868a8-58de-4b52-b8c2-a68c2be906cf",
  "resourceSetId": "rs-7",
  "issuedAt": "2021-12-17T18:08:56Z",
  "expirationTime": "2021-12-17T18:18:56Z",
  "clientWorkload": {"id": "53e710eb-e1b9-4cb0-a060-b917f43d91bb", "name": "my_client_workload", "tls": true},
  "targetWorkload": {
    "id": "44753a8d-4423-476c-b3b8-a2472ac0ed65",
    "name": "my_server_workload",
    "serviceEndpoint": {"applicationProtocol": "HTTP", "transportProtocol": "TCP", "host": "api.example.com",
                        "port": 443, "tls": true, "tlsCertificateVerificationMode": "noVerification"},
    "action": "forward",
    "filters": {"inject": {"http": {
      "headers": [{"action": "replace", "Authorization": "Bearer $CREDENTIAL"}],
      "queryParameters": [{"action": "replace", "api_key": "$API_KEY"}],
      "contentType": "application/json",
      "body": [{"path": "data.LOGIN_NAME", "value": "$USERNAME", "action": "replace"},
               {"path": "data.PASSWORD", "value": "hunter2", "action": "replace"}],
      "match": {"type": "path", "value": "/login"},
      "signature": {"aws": {"version": "4a", "serviceName": "execute-api", "region": "*",
                            "accessKeyId": "$AK", "secretAccessKey": "$SK", "sessionToken": "$ST"}}
    }}},
    "collect": [{"type": "http.header", "format": "text", "path": "X-Request-Id"}]
  },
  "error": {"message": "policy warning", "severity": "warning"},
  "agent": {"collect": [{"type": "k8s.configmap", "path": "app-config.url"},
                        {"type": "http.identity", "format": "json", "path": "sub"}]},
  "zarvFunctions": [{"data": {"httpRequest": {"method": "POST", "host": "auth.example", "port": 443, "tls": true,
                                              "timeoutConnect": 5, "timeout": 30,
                                              "headers": [{"Authorization": "Basic $PROXY_BASIC"}]},
                              "responseQuery": []},
                     "type": "credential"}],
  "unknownMember": {"deep": [[[1]]]}
})";

// A directive with the five required keys; `extra` is inserted as further
// members (without a leading comma) and `target` replaces the target.
inline std::string minimal_directive(const std::string& extra = "",
                                     const std::string& target = R"({"action":"forward"})") {
    std::string s = R"({"version":"1.0.0","id":"d1","issuedAt":"t0","expirationTime":"t1","targetWorkload":)" + target;
    if (!extra.empty()) s += "," + extra;
    return s + "}";
}

}  // namespace velder::directive::test
