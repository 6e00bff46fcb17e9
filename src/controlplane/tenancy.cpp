#include "controlplane/tenancy.hpp"

#include <memory>
#include <stdexcept>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "net/url.hpp"

namespace velder::controlplane {

namespace {

// ICU group names are letters and digits only: "baseDomain" for base_domain.
constexpr std::string_view kIssuerPattern = R"(.*?//(?<tenant>.*?)\.id.(?<baseDomain>.*))";

struct IssuerPattern {
    std::unique_ptr<icu::RegexPattern> pattern;
    int32_t tenant_group = 0;
    int32_t base_group = 0;
};

// Compiled once per process; ICU patterns are shareable, matchers are not.
const IssuerPattern& issuer_pattern() {
    static const IssuerPattern compiled = [] {
        IssuerPattern p;
        UErrorCode status = U_ZERO_ERROR;
        UParseError parse_error{};
        p.pattern.reset(icu::RegexPattern::compile(
            icu::UnicodeString::fromUTF8(icu::StringPiece(kIssuerPattern.data(), kIssuerPattern.size())), 0,
            parse_error, status));
        if (U_FAILURE(status) || !p.pattern) throw std::logic_error("cannot compile the issuer pattern");
        p.tenant_group = p.pattern->groupNumberFromName(icu::UnicodeString("tenant"), status);
        p.base_group = p.pattern->groupNumberFromName(icu::UnicodeString("baseDomain"), status);
        if (U_FAILURE(status)) throw std::logic_error("issuer pattern without its groups");
        return p;
    }();
    return compiled;
}

std::string to_utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::string url_form(const Tenancy& t, std::string_view middle) {
    std::string url = "https://";
    url += t.tenant;
    url += middle;
    url += t.base_domain;
    return url;
}

bool is_dns_label(std::string_view s) {
    if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string ascii_lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// The URL must name exactly the host the texts spell, so that nothing in
// the claim (user information, a fragment, escapes) moves the request.
bool names_expected_host(const std::string& url_text, const std::string& expected_host) {
    auto url = net::Url::parse(url_text);
    if (!url || url->scheme() != "https" || url->has_credentials() || !url->host() || !url->host()->is_domain()) {
        return false;
    }
    return url->host()->name() == expected_host;
}

}  // namespace

std::string api_url(const Tenancy& tenancy) { return url_form(tenancy, ".api."); }
std::string ec_url(const Tenancy& tenancy) { return url_form(tenancy, ".ec."); }
std::string id_url(const Tenancy& tenancy) { return url_form(tenancy, ".id."); }

tl::expected<Tenancy, std::string> tenancy_from_issuer(std::string_view issuer) {
    const std::string issuer_text(issuer);
    const auto& p = issuer_pattern();
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input =
        icu::UnicodeString::fromUTF8(icu::StringPiece(issuer.data(), static_cast<int32_t>(issuer.size())));
    std::unique_ptr<icu::RegexMatcher> matcher(p.pattern->matcher(input, status));
    if (U_FAILURE(status) || !matcher) return tl::unexpected("Cannot match the token issuer " + issuer_text);
    if (!matcher->find(status) || U_FAILURE(status)) {
        return tl::unexpected("The token issuer " + issuer_text + " does not name a tenant");
    }
    Tenancy tenancy{to_utf8(matcher->group(p.tenant_group, status)), to_utf8(matcher->group(p.base_group, status))};
    if (U_FAILURE(status)) return tl::unexpected("The token issuer " + issuer_text + " does not name a tenant");

    const auto refuse = [&] {
        return tl::unexpected("The token issuer " + issuer_text + " does not give a usable tenant (tenant \"" +
                              tenancy.tenant + "\", base domain \"" + tenancy.base_domain + "\")");
    };
    if (!is_dns_label(tenancy.tenant)) return refuse();
    if (tenancy.base_domain.find_first_of("@\\#?") != std::string::npos) return refuse();
    const std::string base_host = tenancy.base_domain.substr(0, tenancy.base_domain.find_first_of(":/"));
    if (base_host.empty()) return refuse();
    if (!names_expected_host(api_url(tenancy), ascii_lower(tenancy.tenant + ".api." + base_host)) ||
        !names_expected_host(ec_url(tenancy), ascii_lower(tenancy.tenant + ".ec." + base_host))) {
        return refuse();
    }
    return tenancy;
}

}  // namespace velder::controlplane
