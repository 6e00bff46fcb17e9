#include "signing/aws_suite_case.hpp"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velder::signing::testing {

namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// context.json holds only flat strings and booleans below "credentials":
// a key search is enough and keeps the tests free of a JSON dependency.
std::optional<std::string> json_string(const std::string& json, const std::string& key) {
  const auto k = json.find("\"" + key + "\"");
  if (k == std::string::npos) return std::nullopt;
  const auto open = json.find('"', json.find(':', k) + 1);
  const auto close = json.find('"', open + 1);
  return json.substr(open + 1, close - open - 1);
}

bool json_bool(const std::string& json, const std::string& key, bool fallback) {
  const auto k = json.find("\"" + key + "\"");
  if (k == std::string::npos) return fallback;
  const auto v = json.find_first_not_of(" \t", json.find(':', k) + 1);
  return json.compare(v, 4, "true") == 0;
}

std::chrono::system_clock::time_point parse_time(const std::string& text) {
  std::tm tm{};
  if (sscanf(text.c_str(), "%d-%d-%dT%d:%d:%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
             &tm.tm_sec) != 6)
    throw std::runtime_error("bad timestamp " + text);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

SuiteRequest parse_request(const std::string& text) {
  SuiteRequest r;
  std::size_t pos = 0;
  auto next_line = [&](std::string& line) {
    if (pos > text.size()) return false;
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = end + 1;
    return true;
  };
  std::string line;
  next_line(line);
  // The target may hold blanks ("GET /example space/ HTTP/1.1").
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  r.method = line.substr(0, first);
  r.target = line.substr(first + 1, last - first - 1);
  while (next_line(line) && !line.empty()) {
    if (line.front() == ' ' || line.front() == '\t') {
      // Folded continuation line: unfolded into one blank, as RFC 7230 says.
      r.headers.back().second += " " + line.substr(line.find_first_not_of(" \t"));
      continue;
    }
    const auto colon = line.find(':');
    r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  if (pos < text.size()) r.body = text.substr(pos);
  return r;
}

}  // namespace

std::string SuiteCase::file(const std::string& name) const { return read_all(dir / name); }
bool SuiteCase::has_file(const std::string& name) const { return std::filesystem::exists(dir / name); }

std::filesystem::path suite_root() { return std::filesystem::path(VELDER_FIXTURES_DIR) / "aws-signing-test-suite"; }

std::vector<std::string> suite_case_names(const std::string& version) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(suite_root() / version, ec))
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

SuiteCase load_suite_case(const std::string& version, const std::string& name) {
  SuiteCase c;
  c.name = name;
  c.dir = suite_root() / version / name;
  const std::string ctx = c.file("context.json");
  c.access_key_id = json_string(ctx, "access_key_id").value();
  c.secret_access_key = json_string(ctx, "secret_access_key").value();
  c.token = json_string(ctx, "token");
  c.region = json_string(ctx, "region").value();
  c.service = json_string(ctx, "service").value();
  c.time = parse_time(json_string(ctx, "timestamp").value());
  c.normalize = json_bool(ctx, "normalize", true);
  c.sign_body = json_bool(ctx, "sign_body", false);
  c.omit_session_token = json_bool(ctx, "omit_session_token", false);
  c.request = parse_request(c.file("request.txt"));
  return c;
}

std::optional<std::string> signed_request_header(const std::string& signed_request, const std::string& name) {
  auto lower = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  std::istringstream in(signed_request);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon != std::string::npos && lower(line.substr(0, colon)) == lower(name)) return line.substr(colon + 1);
  }
  return std::nullopt;
}

}  // namespace velder::signing::testing
