#pragma once

// Loader for the published AWS signing test-suite cases under
// tests/fixtures/aws-signing-test-suite/{v4,v4a}/<case>/.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velder::signing::testing {

struct SuiteRequest {
  std::string method;
  std::string target;  // as in the request line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct SuiteCase {
  std::string name;
  std::filesystem::path dir;
  // context.json
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> token;
  std::string region;
  std::string service;
  std::chrono::system_clock::time_point time;
  bool normalize = true;
  bool sign_body = false;
  bool omit_session_token = false;

  SuiteRequest request;

  std::string file(const std::string& name) const;  // whole file, empty when absent
  bool has_file(const std::string& name) const;
};

std::filesystem::path suite_root();
// Case directory names of one version ("v4" or "v4a"), sorted.
std::vector<std::string> suite_case_names(const std::string& version);
SuiteCase load_suite_case(const std::string& version, const std::string& name);

// The value of a "Name:value" line of a signed-request file (first match, any case).
std::optional<std::string> signed_request_header(const std::string& signed_request, const std::string& name);

}  // namespace velder::signing::testing
