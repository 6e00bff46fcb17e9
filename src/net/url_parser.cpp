#include "net/url_parser.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "net/percent.hpp"

namespace velder::net {
namespace {

constexpr int kEof = -1;

enum class State : std::uint8_t {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

bool is_alpha(int c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }
char to_lower(int c) noexcept { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

bool is_single_dot(std::string_view s) noexcept { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) noexcept {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) noexcept {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere.
std::string_view preprocess(std::string_view input, std::string& storage) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  const auto has = [input](char c) { return std::memchr(input.data(), c, input.size()) != nullptr; };
  if (input.empty() || (!has('\t') && !has('\n') && !has('\r'))) return input;
  storage.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') storage.push_back(c);
  return storage;
}

// The path is kept serialized: each segment preceded by "/".
std::string_view first_segment(const std::string& path) {
  if (path.empty()) return {};
  const std::size_t end = path.find('/', 1);
  return std::string_view(path).substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

bool single_segment(const std::string& path) { return !path.empty() && path.find('/', 1) == std::string::npos; }

void shorten_path(std::string& path, bool is_file) {
  if (is_file && single_segment(path) && is_normalized_windows_drive_letter(first_segment(path))) return;
  const std::size_t last = path.rfind('/');
  if (last != std::string::npos) path.resize(last);
}

}  // namespace

// Buffers of the standard's state machine are slices of the input here
// (start index, or -1 while empty) and runs of path, query and fragment
// bytes are encoded in bulk: the parser runs on every proxied request.
class UrlParser::Machine {
 public:
  Machine(std::string_view s, const Url* base, Url& url, bool state_override)
      : s_(s), n_(static_cast<std::ptrdiff_t>(s.size())), base_(base), url_(url), override_(state_override) {}

  tl::expected<void, UrlError> run(State state);

 private:
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < n_ ? static_cast<unsigned char>(s_[static_cast<std::size_t>(i)]) : kEof;
  }
  bool remaining_starts_with(char c) const { return at(p_ + 1) == c; }
  std::string_view from_pointer() const {
    return p_ < n_ ? s_.substr(static_cast<std::size_t>(p_)) : std::string_view{};
  }
  std::string_view slice(std::ptrdiff_t from, std::ptrdiff_t to) const {
    return s_.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
  }
  // The buffer: input from buf_ up to the pointer.
  void open_buffer() {
    if (buf_ < 0) buf_ = p_;
  }
  std::string_view buffer() const { return buf_ < 0 ? std::string_view{} : slice(buf_, p_); }
  bool special() const { return special_; }
  bool is_file() const { return url_.scheme_ == "file"; }
  void set_scheme_flags() { special_ = is_special_scheme(url_.scheme_); }
  bool ends_authority(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\');
  }
  bool ends_segment(char c) const {
    return c == '/' || (special_ && c == '\\') || (!override_ && (c == '?' || c == '#'));
  }

  void add_credentials(std::string_view raw);
  void finish_path_segment(std::string_view raw, int c);

  std::string_view s_;
  std::ptrdiff_t n_;
  std::ptrdiff_t p_ = 0;
  std::ptrdiff_t buf_ = -1;
  const Url* base_;
  Url& url_;
  bool override_;
  bool special_ = false;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

tl::expected<void, UrlError> UrlParser::Machine::run(State state) {
  set_scheme_flags();
  for (;; ++p_) {
    const int c = at(p_);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          state = State::Scheme;
        } else {
          state = State::NoScheme;
        }
        --p_;
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          break;
        }
        if (c != ':') {
          state = State::NoScheme;
          p_ = -1;  // start over
          break;
        }
        url_.scheme_.assign(slice(0, p_));
        for (char& ch : url_.scheme_) ch = to_lower(static_cast<unsigned char>(ch));
        set_scheme_flags();
        if (is_file()) {
          state = State::File;
        } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
          state = State::SpecialRelativeOrAuthority;
        } else if (special()) {
          state = State::SpecialAuthoritySlashes;
        } else if (remaining_starts_with('/')) {
          state = State::PathOrAuthority;
          ++p_;
        } else {
          url_.opaque_path_ = true;
          state = State::OpaquePath;
        }
        break;

      case State::NoScheme:
        if (base_ == nullptr) return tl::unexpected(UrlError::RelativeUrlWithoutBase);
        if (base_->opaque_path_) {
          if (c != '#') return tl::unexpected(UrlError::RelativeUrlWithCannotBeABaseBase);
          url_.scheme_ = base_->scheme_;
          set_scheme_flags();
          url_.path_ = base_->path_;
          url_.opaque_path_ = true;
          url_.query_ = base_->query_;
          url_.fragment_.emplace();
          state = State::Fragment;
        } else {
          state = base_->scheme_ != "file" ? State::Relative : State::File;
          --p_;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state = State::Relative;
          --p_;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p_;
        }
        break;

      case State::Relative:
        url_.scheme_ = base_->scheme_;
        set_scheme_flags();
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
          break;
        }
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_ = base_->host_;
        url_.port_ = base_->port_;
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (c == '?') {
          url_.query_.emplace();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          url_.query_.reset();
          shorten_path(url_.path_, is_file());
          state = State::Path;
          --p_;
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url_.username_ = base_->username_;
          url_.password_ = base_->password_;
          url_.host_ = base_->host_;
          url_.port_ = base_->port_;
          state = State::Path;
          --p_;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with('/')) ++p_;
        else --p_;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p_;
        }
        break;

      case State::Authority:
        if (c != '@' && !ends_authority(c)) {
          open_buffer();
          while (p_ + 1 < n_ && s_[static_cast<std::size_t>(p_ + 1)] != '@' &&
                 !ends_authority(static_cast<unsigned char>(s_[static_cast<std::size_t>(p_ + 1)])))
            ++p_;
        } else if (c == '@') {
          add_credentials(buffer());
          buf_ = -1;
        } else {
          if (at_sign_seen_ && buf_ < 0) return tl::unexpected(UrlError::EmptyHost);
          // Back to the start of the buffer: it is the host (and port).
          p_ = (buf_ < 0 ? p_ : buf_) - 1;
          buf_ = -1;
          state = State::Host;
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets_) {
          if (buf_ < 0) return tl::unexpected(UrlError::EmptyHost);
          auto host = parse_host(buffer(), special());
          if (!host) return tl::unexpected(host.error());
          url_.host_ = std::move(*host);
          buf_ = -1;
          state = State::Port;
        } else if (ends_authority(c)) {
          if (special() && buf_ < 0) return tl::unexpected(UrlError::EmptyHost);
          auto host = parse_host(buffer(), special());
          if (!host) return tl::unexpected(host.error());
          url_.host_ = std::move(*host);
          buf_ = -1;
          state = State::PathStart;
          --p_;
        } else {
          open_buffer();
          for (int next = c;; next = at(++p_)) {
            if (next == '[') inside_brackets_ = true;
            if (next == ']') inside_brackets_ = false;
            const int after = at(p_ + 1);
            if ((after == ':' && !inside_brackets_) || ends_authority(after)) break;
          }
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          open_buffer();
        } else if (ends_authority(c)) {
          if (buf_ >= 0) {
            std::uint32_t port = 0;
            for (char d : buffer()) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return tl::unexpected(UrlError::InvalidPort);
            }
            const auto port16 = static_cast<std::uint16_t>(port);
            if (default_port_for_scheme(url_.scheme_) == port16) url_.port_.reset();
            else url_.port_ = port16;
            buf_ = -1;
          }
          state = State::PathStart;
          --p_;
        } else {
          return tl::unexpected(UrlError::InvalidPort);
        }
        break;

      case State::File:
        url_.scheme_ = "file";
        set_scheme_flags();
        url_.host_ = Host::domain("");
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_.emplace();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_.emplace();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(from_pointer())) shorten_path(url_.path_, true);
            else url_.path_.clear();
            state = State::Path;
            --p_;
          }
        } else {
          state = State::Path;
          --p_;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
          break;
        }
        if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          const std::string_view base_first = first_segment(base_->path_);
          if (!starts_with_windows_drive_letter(from_pointer()) && is_normalized_windows_drive_letter(base_first)) {
            url_.path_.push_back('/');
            url_.path_ += base_first;
          }
        }
        state = State::Path;
        --p_;
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          if (is_windows_drive_letter(buffer())) {
            // The drive letter is the first path segment: read it again there.
            p_ = buf_ - 1;
            buf_ = -1;
            state = State::Path;
            break;
          }
          if (buf_ < 0) {
            url_.host_ = Host::domain("");
          } else {
            auto host = parse_host(buffer(), true);
            if (!host) return tl::unexpected(host.error());
            if (host->is_domain() && host->name() == "localhost") *host = Host::domain("");
            url_.host_ = std::move(*host);
            buf_ = -1;
          }
          state = State::PathStart;
          --p_;
        } else {
          open_buffer();
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p_;
        } else if (!override_ && c == '?') {
          url_.query_.emplace();
          state = State::Query;
        } else if (!override_ && c == '#') {
          url_.fragment_.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p_;
        } else if (override_ && !url_.host_) {
          url_.path_.push_back('/');
        }
        break;

      case State::Path: {
        std::ptrdiff_t end = p_;
        while (end < n_ && !ends_segment(s_[static_cast<std::size_t>(end)])) ++end;
        const std::string_view raw = slice(p_, end);
        p_ = end;
        const int term = at(end);
        finish_path_segment(raw, term);
        if (term == '?') {
          url_.query_.emplace();
          state = State::Query;
        } else if (term == '#') {
          url_.fragment_.emplace();
          state = State::Fragment;
        }
        break;
      }

      case State::OpaquePath: {
        std::ptrdiff_t end = p_;
        while (end < n_ && s_[static_cast<std::size_t>(end)] != '?' && s_[static_cast<std::size_t>(end)] != '#') ++end;
        percent_encode_append(url_.path_, slice(p_, end), kC0ControlSet);
        p_ = end;
        if (at(end) == '?') {
          url_.query_.emplace();
          state = State::Query;
        } else if (at(end) == '#') {
          url_.fragment_.emplace();
          state = State::Fragment;
        }
        break;
      }

      case State::Query: {
        std::ptrdiff_t end = p_;
        while (end < n_ && (override_ || s_[static_cast<std::size_t>(end)] != '#')) ++end;
        percent_encode_append(*url_.query_, slice(p_, end), special() ? kSpecialQuerySet : kQuerySet);
        p_ = end;
        if (at(end) == '#') {
          url_.fragment_.emplace();
          state = State::Fragment;
        }
        break;
      }

      case State::Fragment:
        if (p_ < n_) percent_encode_append(*url_.fragment_, slice(p_, n_), kFragmentSet);
        p_ = n_;
        break;
    }
    if (p_ >= n_) break;
  }
  return {};
}

void UrlParser::Machine::add_credentials(std::string_view raw) {
  // A second "@" belongs to the credentials: it was part of the buffer.
  if (at_sign_seen_) (password_token_seen_ ? url_.password_ : url_.username_) += "%40";
  at_sign_seen_ = true;
  if (!password_token_seen_) {
    const std::size_t colon = raw.find(':');
    percent_encode_append(url_.username_, raw.substr(0, colon), kUserinfoSet);
    if (colon == std::string_view::npos) return;
    password_token_seen_ = true;
    raw.remove_prefix(colon + 1);
  }
  percent_encode_append(url_.password_, raw, kUserinfoSet);
}

void UrlParser::Machine::finish_path_segment(std::string_view raw, int c) {
  // Dot segments and drive letters consist of bytes that are never encoded,
  // so the raw bytes can be tested directly.
  const bool slash = c == '/' || (special() && c == '\\');
  if (is_double_dot(raw)) {
    shorten_path(url_.path_, is_file());
    if (!slash) url_.path_.push_back('/');
  } else if (is_single_dot(raw)) {
    if (!slash) url_.path_.push_back('/');
  } else if (is_file() && url_.path_.empty() && is_windows_drive_letter(raw)) {
    url_.path_.push_back('/');
    url_.path_.push_back(raw[0]);
    url_.path_.push_back(':');
  } else {
    url_.path_.push_back('/');
    percent_encode_append(url_.path_, raw, kPathSet);
  }
}

namespace {

// A label of lower-case letters, digits and inner single hyphens, not an
// IDNA one ("xn--"): the host parser keeps it exactly as it is.
bool is_plain_label(std::string_view label) noexcept {
  if (label.empty() || label.front() == '-' || label.back() == '-') return false;
  for (std::size_t i = 0; i < label.size(); ++i) {
    const char c = label[i];
    if (c == '-') {
      if (label[i + 1] == '-') return false;
      continue;
    }
    if (!((c >= 'a' && c <= 'z') || is_digit(c))) return false;
  }
  return true;
}

// Plain labels, the last starting with a letter (so not read as a number).
bool is_plain_domain(std::string_view host) noexcept {
  std::string_view last;
  while (true) {
    const auto dot = host.find('.');
    last = host.substr(0, dot);
    if (!is_plain_label(last)) return false;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return last.front() >= 'a' && last.front() <= 'z';
}

}  // namespace

// "http://h/", "https://h:port/" with a plain lower-case name or a dotted
// IPv4 address, as a server's origin is written for every forwarded request:
// read without the state machine, to the same URL. None for anything else.
std::optional<Url> UrlParser::parse_plain_origin(std::string_view input) {
  std::string_view scheme;
  if (input.starts_with("http://")) {
    scheme = "http";
  } else if (input.starts_with("https://")) {
    scheme = "https";
  } else {
    return std::nullopt;
  }
  std::string_view authority = input.substr(scheme.size() + 3);
  if (!authority.ends_with('/')) return std::nullopt;
  authority.remove_suffix(1);
  const auto colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  std::optional<std::uint16_t> port;
  if (colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.front() == '0') return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    if (value != (scheme == "http" ? 80u : 443u)) port = static_cast<std::uint16_t>(value);
  }
  Url url;
  if (const auto v4 = parse_ipv4_text(host)) {
    url.host_ = Host::ipv4(*v4);
  } else if (!host.empty() && is_plain_domain(host)) {
    url.host_ = Host::domain(std::string(host));
  } else {
    return std::nullopt;
  }
  url.scheme_ = scheme;
  url.port_ = port;
  url.path_ = "/";
  return url;
}

tl::expected<Url, UrlError> UrlParser::parse(std::string_view input, const Url* base) {
  if (input.size() > std::numeric_limits<std::uint32_t>::max()) return tl::unexpected(UrlError::Overflow);
  if (!base) {
    if (auto plain = parse_plain_origin(input)) return std::move(*plain);
  }
  std::string storage;
  const std::string_view s = preprocess(input, storage);
  Url url;
  Machine machine(s, base, url, false);
  auto result = machine.run(State::SchemeStart);
  if (!result) return tl::unexpected(result.error());
  return url;
}

void UrlParser::set_path(Url& url, std::string_view input) {
  if (url.opaque_path_) return;
  std::string storage;
  std::string_view s = input;
  for (char c : input) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    storage.push_back(c);
  }
  if (storage.size() != input.size()) s = storage;
  url.path_.clear();
  Machine machine(s, nullptr, url, true);
  (void)machine.run(State::PathStart);
}

}  // namespace velder::net
