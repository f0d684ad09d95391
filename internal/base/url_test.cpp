/*
 * Checks URL parsing, error texts, writing back, escaping and reference resolution through the
 * public functions. Most tests walk a table of inputs and expected results, and stream the input
 * into each failure message so that the row can be found. Single cases after a table cover fields
 * the table has no column for, such as force_query or password_set. ASSERT guards the results that
 * are read in the loops, because a failed one holds no URL to look at.
 */
#include "internal/base/url.h"
#include "internal/testing/result.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Compares the split parts, and Hostname and Port, which are derived from host.
TEST(URLTest, ParsesParts) {
  struct Case {
    std::string in;
    std::string scheme, host, hostname, port, path, query, fragment;
    bool user;
  };
  const Case cases[] = {
      {"https://Example.COM", "https", "Example.COM", "Example.COM", "", "", "", "", false},
      {"HTTPS://example.com:8443/", "https", "example.com:8443", "example.com", "8443", "/", "", "", false},
      {"http://[::1]:80", "http", "[::1]:80", "::1", "80", "", "", "", false},
      {"http://[fe80::1%25en0]/x", "http", "[fe80::1%en0]", "fe80::1%en0", "", "/x", "", "", false},
      {"http://u:p@h/a%20b?q=1&r#fr%21ag", "http", "h", "h", "", "/a b", "q=1&r", "fr!ag", true},
      {"http://@h", "http", "h", "h", "", "", "", "", true},
      {"http://h:", "http", "h:", "h", "", "", "", "", false},
      {"//h/p", "", "h", "h", "", "/p", "", "", false},
      {"/just/a/path", "", "", "", "", "/just/a/path", "", "", false},
      {"example.com", "", "", "", "", "example.com", "", "", false},
      {"", "", "", "", "", "", "", "", false},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
    EXPECT_EQ(u->user.has_value(), c.user) << c.in;
  }

  // The escaped colon must not split the password, which shows that decoding follows the split.
  auto u = *ParseURL("http://user:pa%3Ass@h");
  EXPECT_EQ(u.user->username, "user");
  EXPECT_EQ(u.user->password, "pa:ss");
  EXPECT_TRUE(u.user->password_set);

  // With a scheme and no "/" after it, the rest is kept whole in opaque, and even "example.com" is
  // not taken for a host.
  auto opaque = *ParseURL("mailto:someone@example.com");
  EXPECT_EQ(opaque.opaque, "someone@example.com");
  EXPECT_EQ(opaque.host, "");
  auto no_host = *ParseURL("http:example.com");
  EXPECT_EQ(no_host.opaque, "example.com");
  // The third slash starts the path, so the authority between the slashes is empty.
  auto omit = *ParseURL("file:///etc/hosts");
  EXPECT_EQ(omit.host, "");
  EXPECT_EQ(omit.path, "/etc/hosts");

  // An empty query and an empty fragment look like missing ones in the strings; the flags tell
  // them apart.
  auto q = *ParseURL("http://h?");
  EXPECT_TRUE(q.force_query);
  EXPECT_EQ(q.raw_query, "");
  auto f = *ParseURL("http://h#");
  EXPECT_TRUE(f.has_fragment);
  EXPECT_EQ(f.fragment, "");
  EXPECT_FALSE(ParseURL("http://h")->has_fragment);
}

TEST(URLTest, ErrorTexts) {
  struct Case {
    std::string in;
    std::string want;
  };
  // An empty want marks input that must parse. The texts are compared whole, including the quoted
  // input, so a change of wording in the parser shows up here.
  const Case cases[] = {
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"http://h:8x", R"(parse "http://h:8x": invalid port ":8x" after host)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://[::1]x", R"(parse "http://[::1]x": invalid port "x" after host)"},
      {"http://[example.com]", R"(parse "http://[example.com]": invalid IPv6 address "[example.com]" in host)"},
      {"http://a b", R"(parse "http://a b": invalid character " " in host name)"},
      {"http://h%41", R"(parse "http://h%41": invalid URL escape "%41")"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%", R"(parse "http://h/%": invalid URL escape "%")"},
      {"http://a/b#%x", R"(parse "http://a/b#%x": invalid URL escape "%x")"},
      {"http://us er@h", R"(parse "http://us er@h": net/url: invalid userinfo)"},
      {"http://h/\n", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
      {"a:b/c:d", ""},  // opaque with a scheme is fine
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(u) << c.in;
      // A row that parses has no error to read, so the comparison below must be skipped.
      continue;
    }
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().Message(), c.want) << c.in;
  }
}

TEST(URLTest, StringRoundTrips) {
  const std::string same[] = {
      "https://example.com", "http://[::1]:8080/a/b?x=1#frag", "http://u:p@h/p", "mailto:a@b",
      "file:///etc/hosts", "http://h/a%2Fb", "/rel/path?q", "http://h?", "http://h/a%20b",
  };
  for (const auto& s : same) {
    auto u = ParseURL(s);
    ASSERT_TRUE(u) << s;
    EXPECT_EQ(u->String(), s);
  }
  // Built by hand, so raw_path is empty and String has to escape the path: the "?" in it becomes
  // "%3F" and cannot start a query. The two "a" pairs sort before "z" and keep their order.
  URL built;
  built.scheme = "https";
  built.host = "h.example";
  built.path = "/a b/c?";
  built.raw_query = EncodeQuery({{"z", "1"}, {"a", "x y&"}, {"a", "2"}});
  EXPECT_EQ(built.String(), "https://h.example/a%20b/c%3F?a=x+y%26&a=2&z=1");
}

TEST(URLTest, Escapes) {
  // Escaping works on bytes: "é" is two of them in UTF-8 and gives "%C3%A9".
  EXPECT_EQ(QueryEscape("a b/c?&=+é"), "a+b%2Fc%3F%26%3D%2B%C3%A9");
  // A path segment keeps "&", "=" and "+" plain, and a space becomes "%20" instead of "+".
  EXPECT_EQ(PathEscape("a b/c?&=+"), "a%20b%2Fc%3F&=+");
  EXPECT_EQ(*QueryUnescape("a+b%2Fc"), "a b/c");
  // The same input as the line before, but here "+" is an ordinary character.
  EXPECT_EQ(*PathUnescape("a+b%2Fc"), "a+b/c");
  EXPECT_FAILS_WITH(QueryUnescape("%g0"), R"(invalid URL escape "%g0")");

  // The empty part in "&&" is skipped, "c" gets an empty value, and the pairs stay in text order
  // with the two "a" entries apart.
  auto q = ParseQuery("a=1&b=x+y&a=2&&c");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, (QueryValues{{"a", "1"}, {"b", "x y"}, {"a", "2"}, {"c", ""}}));
  EXPECT_FAILS_WITH(ParseQuery("a=1;b=2"), "invalid semicolon separator in query");
}

TEST(URLTest, ResolvesReferences) {
  // The last segment "c", the query and the fragment are there to show which references replace
  // them and which inherit them.
  auto base = ParseURL("https://reg.example:8443/a/b/c?q=1#f");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    // "../d" is joined as "/a/b/../d" and reduced to "/a/d"; the row with four steps up stops at
    // the root. The "%2f" row must keep its lower-case escape, so the path may not be decoded and
    // escaped afresh.
    const char* want;
  } cases[] = {
      {"https://other.example/x", "https://other.example/x"},
      {"//cdn.example/y", "https://cdn.example/y"},
      {"/@scope%2fname/1.2.3", "https://reg.example:8443/@scope%2fname/1.2.3"},
      {"d", "https://reg.example:8443/a/b/d"},
      {"../d", "https://reg.example:8443/a/d"},
      {"./", "https://reg.example:8443/a/b/"},
      {"/x/./y/../z", "https://reg.example:8443/x/z"},
      {"../../../../d", "https://reg.example:8443/d"},
      {"?p=2", "https://reg.example:8443/a/b/c?p=2"},
      {"", "https://reg.example:8443/a/b/c?q=1#f"},
  };
  for (const auto& c : cases) {
    auto got = ResolveReference(*base, c.ref);
    ASSERT_TRUE(got) << c.ref;
    EXPECT_EQ(got->String(), c.want) << c.ref;
  }
  // A reference that does not parse fails even though the base is valid.
  EXPECT_FALSE(ResolveReference(*base, "http://[::1"));
  // The empty reference resolves to the base itself, so the query stays and the missing "#f" is
  // the work of the redirect function.
  auto redirect = ResolveRedirectLocation(*base, "");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->String(), "https://reg.example:8443/a/b/c?q=1");
}

}  // namespace
}  // namespace base
