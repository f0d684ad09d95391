// URLs with the usual rules: parsing (scheme, user
// information, host and port with IPv6 brackets, path, raw query, fragment,
// opaque forms), the Hostname/Port split, re-assembly and the query and path
// escapes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace base {

struct URLUserinfo {
  std::string username;  // unescaped
  std::string password;  // unescaped
  bool password_set = false;
};

struct URL {
  std::string scheme;               // lower-cased; empty for a relative reference
  std::string opaque;               // the rest of "scheme:rest" when rest does not begin with "/"
  std::optional<URLUserinfo> user;  // present whenever the authority had an "@", even "@host"
  std::string host;                 // host or host:port, an IPv6 literal in brackets
  std::string path;                 // unescaped
  std::string raw_path;             // the path as written, when it differs from the default escaping
  bool omit_host = false;           // "scheme:/path": a path without an authority
  bool force_query = false;         // the text ended in a lone "?"
  std::string raw_query;            // after "?", undecoded
  std::string fragment;             // after "#", unescaped
  std::string raw_fragment;         // the fragment as written, when it differs from the default escaping
  bool has_fragment = false;        // the text had a "#", even with nothing after it

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port digits after the host ("" when none).
  std::string Port() const;
  // The path escaped for the URL text.
  std::string EscapedPath() const;
  // The URL text, in its canonical form.
  std::string String() const;
  bool IsAbs() const { return !scheme.empty(); }
};

// Parses an absolute URL or a relative reference. Errors read:
//   parse "<text>": <reason>
// with reasons such as "missing protocol scheme", "invalid port \":x\" after
// host", "missing ']' in host", "invalid character \" \" in host name",
// "invalid URL escape \"%zz\"", "net/url: invalid userinfo",
// "net/url: invalid control character in URL", "first path segment in URL
// cannot contain colon". A bracketed host must hold an IPv6 address
// ("invalid IPv6 address \"[x]\" in host").
Result<URL> ParseURL(std::string_view raw);

// The reference resolved against base (RFC 3986 section 5.2): an absolute
// reference stands as it is, "//host/x" takes the base's scheme, "/x" and
// "x" the base's authority, with "." and ".." steps removed. Fails only when
// ref does not parse.
Result<URL> ResolveReference(const URL& base, std::string_view ref);

// Where a redirect's Location sends a request made to base: the reference
// resolved as above, without a fragment (a fragment is never sent).
Result<URL> ResolveRedirectLocation(const URL& base, std::string_view location);

// url.QueryEscape / QueryUnescape ("+" for a space) and PathEscape /
// PathUnescape (for one path segment).
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

// url.Values: pairs encoded as "k=v&k2=v2", sorted by key (a key's values
// keep their order); and the parse of such a text into pairs in text order
// (a ";" is refused with "invalid semicolon separator in query").
using QueryValues = std::vector<std::pair<std::string, std::string>>;
std::string EncodeQuery(const QueryValues& values);
Result<QueryValues> ParseQuery(std::string_view query);

}  // namespace base
