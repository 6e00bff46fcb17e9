#include "net/url.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

namespace velder::net {
namespace {

struct Accepted {
  const char* input;
  const char* href;
};

TEST(UrlParse, AcceptedInputsSerializeAsExpected) {
  const Accepted cases[] = {
      // Scheme and domain lower-cased, empty path becomes "/".
      {"HTTP://Example.COM:8443", "http://example.com:8443/"},
      {"https://mostrin.example/api/x?y=1", "https://mostrin.example/api/x?y=1"},
      // Default ports dropped, other ports kept; empty port ignored.
      {"http://h:80/a", "http://h/a"},
      {"https://h:443", "https://h/"},
      {"ws://h:80", "ws://h/"},
      {"wss://h:443", "wss://h/"},
      {"ftp://h:21/", "ftp://h/"},
      {"https://h:80/", "https://h:80/"},
      {"http://h:0080/", "http://h/"},
      {"http://h:/", "http://h/"},
      // A name followed by a colon is a scheme with an opaque path.
      {"host:8080", "host:8080"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      // Trimming, tab/newline removal, backslashes in special URLs.
      {" \x01http://h/ \x1f", "http://h/"},
      {"ht\ntp://h/a\tb\r", "http://h/ab"},
      {"http:\\\\h\\a\\b", "http://h/a/b"},
      {"http:h/x", "http://h/x"},
      {"http:///h/x", "http://h/x"},
      // Dot segments, also percent-encoded ones.
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/a/%2e%2E/c", "http://h/c"},
      {"http://h/a/..", "http://h/"},
      {"http://h/../../x", "http://h/x"},
      {"http://h/a/.", "http://h/a/"},
      // User info.
      {"http://user:p@ss@h/", "http://user:p%40ss@h/"},
      {"http://us er:pa:ss@h/", "http://us%20er:pa%3Ass@h/"},
      {"http://user:@h/", "http://user@h/"},
      {"http://:pw@h/", "http://:pw@h/"},
      // WHATWG IPv4 forms.
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://010.0.0.1/", "http://8.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://169.254.170.2v2/x", "http://169.254.170.2v2/x"},
      // IPv6: compression, mixed form only for IPv4-mapped addresses.
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[0:0:0:0:0:FFFF:1.2.3.4]/", "http://[::ffff:1.2.3.4]/"},
      {"http://[::1.2.3.4]/", "http://[::102:304]/"},
      {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      // IDNA, percent-decoding before it, trailing dot kept.
      {"http://b\xC3\xBC" "cher.example/", "http://xn--bcher-kva.example/"},
      {"http://B%C3%BCcher.EXAMPLE/", "http://xn--bcher-kva.example/"},
      {"http://XN--BCHER-KVA.example/", "http://xn--bcher-kva.example/"},
      {"http://example.com./", "http://example.com./"},
      {"http://%30%78%63%30%2e%30%32%35%30.01/", "http://192.168.0.1/"},  // decoded before the IPv4 parse
      {"http://www.foo\xE3\x80\x82" "bar.com/", "http://www.foo.bar.com/"},  // ideographic full stop
      {"http://GOO\xE2\x80\x8B\xEF\xBB\xBFgoo.com/", "http://googoo.com/"}, // ignored code points
      {"http://[0:0:0:0:0:0:13.1.68.3]/", "http://[::d01:4403]/"},
      {"http://-a-.b/", "http://-a-.b/"},
      {"http://a..b/", "http://a..b/"},
      // Percent-encode sets of path, query (special adds '), fragment.
      {"http://h/a b\"<>`{}?c d\"<>'#e f\"<>`", "http://h/a%20b%22%3C%3E%60%7B%7D?c%20d%22%3C%3E%27#e%20f%22%3C%3E%60"},
      {"foo://h/?a'b", "foo://h/?a'b"},
      {"http://h/\xC3\xBF", "http://h/%C3%BF"},
      {"http://h/%zz%41", "http://h/%zz%41"},
      {"http://h?", "http://h/?"},
      {"http://h#", "http://h/#"},
      // Non-special URLs: opaque host keeps its case, path not normalised to "/".
      {"foo://Host/P", "foo://Host/P"},
      {"foo://h", "foo://h"},
      {"foo://", "foo://"},
      {"foo:/a/../b", "foo:/b"},
      {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
      {"nonspecial:/a/..//p", "nonspecial:/.//p"},
      // File URLs.
      {"file:///tmp/a/../b", "file:///tmp/b"},
      {"file://localhost/etc", "file:///etc"},
      {"file:///C|/x/../..", "file:///C:/"},
      {"FILE://Server/share", "file://server/share"},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value()) << c.input << " -> " << to_string(url.error());
    EXPECT_EQ(url->href(), c.href) << c.input;
    // The serialization is a fixed point of parsing.
    const auto again = Url::parse(url->href());
    ASSERT_TRUE(again.has_value()) << url->href();
    EXPECT_EQ(again->href(), c.href) << c.input;
  }
}

struct Refused {
  const char* input;
  const char* message;
};

TEST(UrlParse, RefusedInputsGiveTheFailureText) {
  const Refused cases[] = {
      {"127.0.0.1:8080", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"/api/token", "relative URL without a base"},
      {"//h/x", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://user@/x", "empty host"},
      {"http://:80/", "empty host"},
      {"http://?x", "empty host"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:99999999999999999999/", "invalid port number"},
      {"http://h:8o/", "invalid port number"},
      {"http://h:-1/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://256.1.1.1/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://foo.09/", "invalid IPv4 address"},
      {"http://1.2.3.08/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7]/", "invalid IPv6 address"},
      {"http://[::1.2.3]/", "invalid IPv6 address"},
      {"http://[::01.2.3.4]/", "invalid IPv6 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[12345::]/", "invalid IPv6 address"},
      {"http://a b/", "invalid international domain name"},
      {"http://a<b/", "invalid international domain name"},
      {"http://a%25b/", "invalid international domain name"},
      {"http://a%2Fb/", "invalid international domain name"},
      {"http://\xE2\x80\x8D/", "invalid international domain name"},  // lone ZWJ: CheckJoiners
      {"http://a\xD7\x90/", "invalid international domain name"},       // LTR and RTL mixed: CheckBidi
      {"http://%FF/", "invalid international domain name"},
      {"http://xn--a/", "invalid international domain name"},
      {"http://%ef%bc%85%ef%bc%94%ef%bc%91.com/", "invalid international domain name"},  // maps to "%41"
      {"http://0..0x300/", "invalid IPv4 address"},
      {"foo://a b/", "invalid domain character"},
      {"foo://a<b/", "invalid domain character"},
      {"foo://h\\x", "invalid domain character"},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.input);
    ASSERT_FALSE(url.has_value()) << c.input << " parsed as " << url->href();
    EXPECT_EQ(to_string(url.error()), c.message) << c.input;
  }
}

TEST(UrlParse, ComponentsOfAnAbsoluteUrl) {
  const auto url = Url::parse("HTTPS://u%41:p%3A@[::1]:8443/a/b?x=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_TRUE(url->is_special());
  EXPECT_EQ(url->username(), "u%41");
  EXPECT_EQ(url->password(), "p%3A");
  ASSERT_TRUE(url->host());
  EXPECT_EQ(url->host()->kind(), HostKind::Ipv6);
  EXPECT_EQ(url->host_str(), "[::1]");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->port_or_known_default(), 8443);
  EXPECT_EQ(url->path(), "/a/b");
  EXPECT_EQ(url->query(), "x=1");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_EQ(url->path_and_query(), "/a/b?x=1");
  EXPECT_EQ(url->origin_text(), "https://[::1]:8443");

  const auto plain = Url::parse("http://Example.com");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port(), std::nullopt);
  EXPECT_EQ(plain->port_or_known_default(), 80);
  EXPECT_EQ(plain->query(), std::nullopt);
  EXPECT_EQ(plain->host_str(), "example.com");

  const auto opaque = Url::parse("host:8080");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->scheme(), "host");
  EXPECT_FALSE(opaque->has_host());
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_EQ(opaque->path(), "8080");
  EXPECT_EQ(opaque->port_or_known_default(), std::nullopt);
}

// A server's origin ("http://h:port/") is read by a shortcut; it gives what
// the full reading gives (a leading space sends the input through that one).
TEST(UrlParse, PlainOriginsReadAsTheFullParserReadsThem) {
  for (const char* input :
       {"http://127.0.0.1:8202/", "https://10.0.0.1/", "http://0.0.0.0:80/", "https://api.example:443/",
        "http://api.example:1/", "https://a-b.c1.example:65535/", "http://h/", "http://h:65536/", "http://h:0/",
        "http://h:080/", "http://h:/", "http://H/", "http://a..b/", "http://a.b./", "http://-a.b/", "http://a-.b/",
        "http://a--b.c/", "http://xn--nxasmq6b.example/", "http://xn--a.example/", "http://1.2.3/", "http://a.123/",
        "http://a.0x1f/", "http://256.0.0.1/", "http://010.0.0.1/", "http://a_b/", "http://h:8x/", "http://h:8/x",
        "http://u@h/", "http://[::1]:8/", "ftp://h/", "https://h", "http://h.example:99999/"}) {
    SCOPED_TRACE(input);
    const auto fast = Url::parse(input);
    const auto full = Url::parse(std::string(" ") + input);
    ASSERT_EQ(fast.has_value(), full.has_value());
    if (!fast) {
      EXPECT_EQ(fast.error(), full.error());
      continue;
    }
    EXPECT_EQ(fast->href(), full->href());
    EXPECT_EQ(fast->host(), full->host());
    EXPECT_EQ(fast->port(), full->port());
    EXPECT_EQ(fast->path(), full->path());
  }
}

TEST(UrlJoin, ReferencesResolveAgainstTheBase) {
  const auto base = Url::parse("https://u:p@mostrin.example:8443/a/b?q=1#f");
  ASSERT_TRUE(base);
  const Accepted cases[] = {
      {"/api/v1/attested-document/kerberos", "https://u:p@mostrin.example:8443/api/v1/attested-document/kerberos"},
      {"c", "https://u:p@mostrin.example:8443/a/c"},
      {"../c", "https://u:p@mostrin.example:8443/c"},
      {"./", "https://u:p@mostrin.example:8443/a/"},
      {"?x", "https://u:p@mostrin.example:8443/a/b?x"},
      {"#g", "https://u:p@mostrin.example:8443/a/b?q=1#g"},
      {"", "https://u:p@mostrin.example:8443/a/b?q=1"},
      {"//other/x", "https://other/x"},
      {"\\\\other\\x", "https://other/x"},
      {"https:rel", "https://u:p@mostrin.example:8443/a/rel"},
      {"http://x/", "http://x/"},
  };
  for (const auto& c : cases) {
    const auto url = base->join(c.input);
    ASSERT_TRUE(url) << c.input << " -> " << to_string(url.error());
    EXPECT_EQ(url->href(), c.href) << c.input;
  }

  const auto mailto = Url::parse("mailto:x");
  ASSERT_TRUE(mailto);
  EXPECT_EQ(mailto->join("#f")->href(), "mailto:x#f");
  ASSERT_FALSE(mailto->join("y"));
  EXPECT_EQ(to_string(mailto->join("y").error()), "relative URL with a cannot-be-a-base base");

  const auto file = Url::parse("file:///C:/dir/f");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->join("/x")->href(), "file:///C:/x");
  EXPECT_EQ(file->join("..")->href(), "file:///C:/");
}

TEST(UrlSetters, PathQueryAndFragment) {
  auto url = Url::parse("https://mostrin.example:8443/base/path?keep=1#frag");
  ASSERT_TRUE(url);
  url->set_path("/api/token");
  EXPECT_EQ(url->href(), "https://mostrin.example:8443/api/token?keep=1#frag");
  url->set_path("a b/../c?d#e");
  EXPECT_EQ(url->href(), "https://mostrin.example:8443/c%3Fd%23e?keep=1#frag");
  url->set_query("x y#z'");
  url->set_fragment(std::nullopt);
  EXPECT_EQ(url->href(), "https://mostrin.example:8443/c%3Fd%23e?x%20y%23z%27");
  url->set_query(std::nullopt);
  url->set_fragment("f g");
  EXPECT_EQ(url->href(), "https://mostrin.example:8443/c%3Fd%23e#f%20g");

  auto opaque = Url::parse("mailto:x");
  ASSERT_TRUE(opaque);
  opaque->set_path("/y");
  EXPECT_EQ(opaque->href(), "mailto:x");
}

TEST(UrlQueryPairs, ParseAppendAndRebuild) {
  auto url = Url::parse("http://example.com:80/p?a=1&p=x&n%20m=v+w&&flag&e=%FF&a=2");
  ASSERT_TRUE(url);
  const QueryPairs expected = {{"a", "1"}, {"p", "x"}, {"n m", "v w"}, {"flag", ""}, {"e", "\xEF\xBF\xBD"}, {"a", "2"}};
  EXPECT_EQ(url->query_pairs(), expected);

  url->set_query(std::nullopt);
  url->append_query_pair("p", "a b/c~");
  url->append_query_pair("n m", "v w");
  EXPECT_EQ(url->href(), "http://example.com/p?p=a+b%2Fc%7E&n+m=v+w");

  // Pairs follow a query that the path already carried.
  auto with_query = Url::parse("http://h:1/x?x=1");
  ASSERT_TRUE(with_query);
  with_query->append_query_pair("a", "b c");
  EXPECT_EQ(with_query->href(), "http://h:1/x?x=1&a=b+c");

  with_query->set_query_pairs({{"k", "\xC3\xA9*-._"}});
  EXPECT_EQ(with_query->query(), "k=%C3%A9*-._");
  with_query->set_query_pairs({});
  EXPECT_EQ(with_query->href(), "http://h:1/x");
}

TEST(UrlParse, OverlongInputIsRefusedWithoutReadingIt) {
  // Reserved, never touched: the length alone must refuse the input.
  const std::size_t size = (std::size_t{1} << 32) + 1;
  void* mem = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  const auto url = Url::parse(std::string_view(static_cast<const char*>(mem), size));
  munmap(mem, size);
  ASSERT_FALSE(url);
  EXPECT_EQ(to_string(url.error()), "URLs more than 4 GB are not supported");
}

}  // namespace
}  // namespace velder::net
