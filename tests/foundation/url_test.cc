// The URL parser: Go's url.Parse, net.SplitHostPort and url.ParseQuery with
// their error texts (Go's own table cases), and the redaction used for logs.
#include <gtest/gtest.h>

#include "foundation/url/url_escape.h"
#include "foundation/url/url_parse.h"

namespace qel::url {
namespace {

TEST(UrlParse, FollowsGoRules) {
  struct Case {
    std::string in;
    std::string scheme, host, hostname, port, path, fragment, opaque;
  };
  const Case cases[] = {
      {"https://192.0.2.1:9443/path", "https", "192.0.2.1:9443", "192.0.2.1", "9443", "/path"},
      {"HTTPS://Example.COM/x", "https", "Example.COM", "Example.COM", "", "/x"},
      {"icmp:192.0.2.1", "icmp", "", "", "", "", "", "192.0.2.1"},
      {"h3://[fd00::1]:443", "h3", "[fd00::1]:443", "fd00::1", "443", ""},
      {"wave://h:8080/any#SkipVerify=0", "wave", "h:8080", "h", "8080", "/any", "SkipVerify=0"},
      {"//host/p", "", "host", "host", "", "/p"},
      {"qel://user:pw@host:1?x=y", "qel", "host:1", "host", "1", ""},
      {"a/b:c", "", "", "", "", "a/b:c"},
  };
  for (const Case& c : cases) {
    auto url = ParseURL(c.in);
    ASSERT_TRUE(url) << c.in << ": " << url.error().Message();
    EXPECT_EQ(url->Scheme, c.scheme) << c.in;
    EXPECT_EQ(url->Host, c.host) << c.in;
    EXPECT_EQ(url->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(url->Port(), c.port) << c.in;
    EXPECT_EQ(url->Path, c.path) << c.in;
    EXPECT_EQ(url->Fragment, c.fragment) << c.in;
    EXPECT_EQ(url->Opaque, c.opaque) << c.in;
  }
  auto user = ParseURL("qel://us%40er:p%3Aw@host/");
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->HasUser);
  EXPECT_EQ(user->Username, "us@er");
  EXPECT_EQ(user->Password, "p:w");

  const std::pair<std::string, std::string> failures[] = {
      {"192.0.2.1:8080",
       R"(parse "192.0.2.1:8080": first path segment in URL cannot contain colon)"},
      {":x", R"(parse ":x": missing protocol scheme)"},
      {"http://host:port/", R"(parse "http://host:port/": invalid port ":port" after host)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://u ser@h/", R"(parse "http://u ser@h/": net/url: invalid userinfo)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://%41.com/", R"(parse "http://%41.com/": invalid URL escape "%41")"},
      {"http://h#%4", R"(parse "http://h#%4": invalid URL escape "%4")"},
      {"http://h/\x01", R"(parse "http://h/\x01": net/url: invalid control character in URL)"},
  };
  for (const auto& [in, message] : failures) {
    auto url = ParseURL(in);
    ASSERT_FALSE(url) << in;
    EXPECT_EQ(url.error().Message(), message);
  }
}

TEST(UrlParse, SplitHostPortQueryAndRedaction) {
  using HostPort = std::pair<std::string, std::string>;
  EXPECT_EQ(SplitHostPort("h:1").value(), HostPort("h", "1"));
  EXPECT_EQ(SplitHostPort("[fd00::1]:80").value(), HostPort("fd00::1", "80"));
  const std::pair<std::string, std::string> failures[] = {
      {"h", "address h: missing port in address"},
      {"fd00::1", "address fd00::1: too many colons in address"},
      {"[fd00::1]", "address [fd00::1]: missing port in address"},
      {"[h]:1:2", "address [h]:1:2: too many colons in address"},
      {"h]:1", "address h]:1: unexpected ']' in address"},
  };
  for (const auto& [in, message] : failures) {
    auto split = SplitHostPort(in);
    ASSERT_FALSE(split) << in;
    EXPECT_EQ(split.error().Message(), message);
  }

  Query q = ParseQuery("skipverify=1&a=x+y&a=%41&&flag");
  EXPECT_FALSE(q.error);
  EXPECT_EQ(q.values["skipverify"], std::vector<std::string>{"1"});
  EXPECT_EQ(q.values["a"], (std::vector<std::string>{"x y", "A"}));
  EXPECT_EQ(q.values["flag"], std::vector<std::string>{""});
  EXPECT_EQ(ParseQuery("a=1;b=2").error->Message(), "invalid semicolon separator in query");
  EXPECT_EQ(ParseQuery("a=%zz").error->Message(), R"(invalid URL escape "%zz")");

  EXPECT_EQ(RedactURL("https://user:secret@push.example:8443/ingest?token=abc#f"),
            "https://push.example:8443/ingest");
  EXPECT_EQ(RedactURL("https://a@b@host"), "https://host");
  EXPECT_EQ(RedactURL("not a url?key=1"), "not a url");
}

TEST(UrlEscape, PathSegmentAndQueryValueAsGo) {
  struct Case {
    std::string in, path, query;
  };
  const Case cases[] = {
      {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a/b c?d", "a%2Fb%20c%3Fd", "a%2Fb+c%3Fd"},
      {"a b&c=d/e?f#g+h%", "a%20b&c=d%2Fe%3Ff%23g+h%25", "a+b%26c%3Dd%2Fe%3Ff%23g%2Bh%25"},
      {"$,:;@", "$,:;@", "%24%2C%3A%3B%40"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
  }
}

}  // namespace
}  // namespace qel::url
