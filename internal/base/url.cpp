/*
 * Splits URL text into its parts, writes a URL back as text, resolves references against a base,
 * and encodes query pairs. ParseURL cuts at "#" first, then parseInto peels off scheme, query,
 * authority and path in that order, since each cut decides how the rest is read. Escape and
 * Unescape share one table, ShouldEscape, and a Mode names the part being handled. The decoded
 * path and fragment are kept beside a raw_ copy that is stored when default escaping would not
 * give the same text back; EscapedPath and String use that copy while it still decodes to the
 * current value.
 */
#include "internal/base/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/text.h"

namespace base {

namespace {

// The part of the URL a byte stands in. The same byte can be plain in one and need an escape in
// another: "/" is plain in kPath and becomes "%2F" in kPathSegment.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

// Escapes are written in upper case, so a "%2f" in the input differs from the default form and is
// kept through raw_path or raw_fragment.
constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller must have checked IsHex: any other character falls to the last line and gives a
// meaningless number.
int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// net/url's shouldEscape.
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  // Host text keeps the brackets and colon of "[::1]:80" plain. "%" is missing from the list, so
  // the zone in "[fe80::1%en0]" is written as "%25en0" again.
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        // Host and zone leave the inner switch here and end at the final return, so "/", "?" and
        // "@", which would end or split an authority, count as needing an escape.
        default: break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
      default: break;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  // A lower bound: each escaped byte takes three characters, so the string may still grow.
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, because the shift below must give an index from 0 to 15 even for bytes of 0x80 and
    // above. 0xC3 gives 12 and 3, written "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Callers pass up to three bytes from the "%" on, so a cut-off escape is quoted as far as it goes:
// "%" or "%4".
Error EscapeError(std::string_view s) { return Error::New("invalid URL escape " + Quote(s)); }

// net/url's unescape.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  // First pass: checks the whole text and writes nothing. The second pass reads two digits after
  // each "%" without a bounds check and relies on this one.
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return std::unexpected(EscapeError(s.substr(i, 3)));
      }
      std::string_view esc = s.substr(i, 3);
      // A first digit below 8 means an ASCII byte, and in a host "%25" is the one such escape
      // accepted. "h%41" is refused although it would decode to "A", while "%C3" passes.
      if (mode == Mode::kHost && hexDigitValue(s[i + 1]) < 8 && esc != "%25") {
        return std::unexpected(EscapeError(esc));
      }
      if (mode == Mode::kZone) {
        // A zone may escape what a host could hold as plain text, plus "%25" and a space. "%41"
        // passes here; "%2F" does not.
        auto v = static_cast<unsigned char>(hexDigitValue(s[i + 1]) << 4 | hexDigitValue(s[i + 2]));
        if (esc != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) return std::unexpected(EscapeError(esc));
      }
      i += 3;
      continue;
    }
    // Plain bytes of 0x80 and above pass, so a host name in UTF-8 is accepted as written.
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return std::unexpected(Error::New("invalid character " + Quote(s.substr(i, 1)) + " in host name"));
    }
    ++i;
  }
  // Second pass: every "%" is now known to have two hex digits behind it. "+" turns into a space
  // in a query and stays "+" elsewhere.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      out.push_back(static_cast<char>(hexDigitValue(s[i + 1]) << 4 | hexDigitValue(s[i + 2])));
      // Two here and one from the loop header step over the three characters of the escape.
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// net/url's validEncoded.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    // These characters are accepted as written even where Escape would encode them, so a path
    // "/a*b" comes back as it was and not as "/a%2Ab". "%" passes without a look at its digits;
    // the callers run Unescape afterwards for that.
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// A port text ":digits" (or empty, or ":" alone).
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks the port, and for a bracketed host the address, on the text as written, then decodes. The
// result keeps brackets and port, which Hostname and Port later split off.
Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with("[")) {
    // The last "]" closes the literal; what follows it may be nothing or a port.
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::unexpected(Error::New("missing ']' in host"));
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return std::unexpected(Error::New("invalid port " + Quote(colon_port) + " after host"));
    }
    std::string_view literal = host.substr(1, close - 1);
    // A zone starts at "%25", the escaped "%". Only the part before it goes to inet_pton:
    // "fe80::1%25en0" is checked as "fe80::1". With no zone, find gives npos and the whole literal
    // is taken.
    size_t zone = literal.find("%25");
    // A string of its own, because inet_pton needs a terminating NUL and a string_view has none.
    std::string addr(literal.substr(0, zone));
    unsigned char buf[16];
    if (inet_pton(AF_INET6, addr.c_str(), buf) != 1) {
      return std::unexpected(Error::New("invalid IPv6 address " + Quote(host.substr(0, close + 1)) + " in host"));
    }
    // Searched again in host, not literal, so the offset counts the "[". The three pieces follow
    // different rules: "[fe80::1" and "]:80" decode as host, "%25en0" as zone, giving
    // "[fe80::1%en0]:80".
    size_t zone_at = host.substr(0, close).find("%25");
    if (zone_at != std::string_view::npos) {
      BASE_ASSIGN_OR_RETURN(std::string h1, Unescape(host.substr(0, zone_at), Mode::kHost));
      BASE_ASSIGN_OR_RETURN(std::string h2, Unescape(host.substr(zone_at, close - zone_at), Mode::kZone));
      BASE_ASSIGN_OR_RETURN(std::string h3, Unescape(host.substr(close), Mode::kHost));
      return h1 + h2 + h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return std::unexpected(Error::New("invalid port " + Quote(colon_port) + " after host"));
    }
  }
  // Also reached by a bracketed host without a zone, whose brackets and colons pass as plain host
  // characters.
  return Unescape(host, Mode::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Fills u.host and, when there is an "@", u.user. The host is parsed first, so its error is the
// one reported when both sides are bad.
Error ParseAuthority(std::string_view authority, URL& u) {
  // The last "@" separates the two, so an earlier one belongs to the user information.
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
  URLUserinfo ui;
  // Split before decoding, at the first ":". "user:pa%3Ass" gives the password "pa:ss", and an
  // escaped colon in the name does not split it.
  size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name) return name.error();
  ui.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pass) return pass.error();
    ui.password = std::move(*pass);
    // Set even for an empty password, so "u:@h" keeps its colon when written back and "u@h" gains
    // none.
    ui.password_set = true;
  }
  u.user = std::move(ui);
  return {};
}

// Splits "scheme:rest"; no scheme when the text does not start like one.
Error GetScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  // The default for every return without a scheme: the whole text is left to be parsed as a
  // relative reference.
  rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter. "1a:b" is therefore not an error here, but parseInto
      // refuses it for the colon in its first segment.
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      scheme = ToLowerASCII(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return {};
    }
    // Another character before any ":" means there is no scheme, as with the "/" in "a/b:c".
    return {};
  }
  return {};
}

// Fills u from text without a fragment. On an error u may be partly filled; ParseURL then drops
// it.
Error parseInto(std::string_view raw, URL& u) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Error::New("net/url: invalid control character in URL");
    }
  }
  // The path "*" stands alone, with no scheme, query or authority to look for.
  if (raw == "*") {
    u.path = "*";
    return {};
  }
  std::string_view rest;
  if (Error err = GetScheme(raw, u.scheme, rest)) return err;

  if (rest.ends_with("?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // The query is already off, so "mailto:a@b?x=1" has the opaque part "a@b" and the raw query
  // "x=1".
  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return {};
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = ParseAuthority(authority, u)) return err;
  } else if (!u.scheme.empty() && rest.starts_with("/")) {
    u.omit_host = true;
  }

  auto path = Unescape(rest, Mode::kPath);
  if (!path) return path.error();
  u.path = std::move(*path);
  // "/a%2Fb" decodes to "/a/b", which would be escaped as "/a/b"; the difference makes the written
  // form worth keeping.
  if (Escape(u.path, Mode::kPath) != rest) u.raw_path = std::string(rest);
  return {};
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  // Cutting here first keeps a "?", "@" or ":" inside the fragment from being read as structure.
  // With no "#", npos makes main the whole text.
  size_t hash = raw.find('#');
  std::string_view main = raw.substr(0, hash);
  URL u;
  // This error quotes the text before the "#"; a bad fragment below quotes all of it.
  if (Error err = parseInto(main, u)) return std::unexpected(Errorf("parse %q: %w", main, err));
  if (hash == std::string_view::npos) return u;
  u.has_fragment = true;
  std::string_view frag = raw.substr(hash + 1);
  auto f = Unescape(frag, Mode::kFragment);
  if (!f) return std::unexpected(Errorf("parse %q: %w", raw, f.error()));
  u.fragment = std::move(*f);
  if (Escape(u.fragment, Mode::kFragment) != frag) u.raw_fragment = std::string(frag);
  return u;
}

namespace {
// net/url's splitHostPort.
std::pair<std::string_view, std::string_view> urlHostPort(std::string_view host_port) {
  std::string_view host = host_port;
  std::string_view port;
  size_t colon = host.rfind(':');
  // The text after the last ":" counts as a port if it is all digits or empty. In "[::1]" it is
  // "1]", so there is no port; in "[::1]:80" it is "80".
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}
}  // namespace

std::string URL::Hostname() const { return std::string(urlHostPort(host).first); }
std::string URL::Port() const { return std::string(urlHostPort(host).second); }

std::string URL::EscapedPath() const {
  // raw_path is used only while it still decodes to path. After a caller changes path, the stale
  // copy is ignored and the path is escaped anew.
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  // Escape would turn this into "%2A".
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out.push_back(':');
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) {
          out += Escape(user->username, Mode::kUserPassword);
          if (user->password_set) {
            out.push_back(':');
            out += Escape(user->password, Mode::kUserPassword);
          }
          out.push_back('@');
        }
        if (!host.empty()) out += Escape(host, Mode::kHost);
      }
    }
    std::string p = EscapedPath();
    // Without this slash, host "h" and path "a" would run together as "ha".
    if (!p.empty() && p[0] != '/' && !host.empty()) out.push_back('/');
    // Nothing is written yet, so a path "a:b" would be read back with "a" as its scheme; it is
    // written "./a:b".
    if (out.empty()) {
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  // raw_query is copied as it is, so it must already be encoded, for example by EncodeQuery.
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  if (!fragment.empty()) {
    out.push_back('#');
    std::string escaped;
    // The same test as for raw_path: the written form counts only if it still decodes to fragment.
    if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
      auto f = Unescape(raw_fragment, Mode::kFragment);
      if (f && *f == fragment) escaped = raw_fragment;
    }
    out += escaped.empty() ? Escape(fragment, Mode::kFragment) : escaped;
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

std::string EncodeQuery(const QueryValues& values) {
  // Pointers into values, so sorting moves no strings. The stable sort keeps the order of pairs
  // that share a key.
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(values.size());
  for (const auto& kv : values) sorted.push_back(&kv);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* kv : sorted) {
    // Each pair writes at least "=", so out is empty only before the first one.
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(kv->first);
    out.push_back('=');
    out += QueryEscape(kv->second);
  }
  return out;
}

Result<QueryValues> ParseQuery(std::string_view query) {
  QueryValues out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // Moves on before the part is examined, so skipping an empty part still makes progress.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Tested before decoding: an escaped "%3B" is accepted as data.
    if (part.find(';') != std::string_view::npos) {
      return std::unexpected(Error::New("invalid semicolon separator in query"));
    }
    if (part.empty()) continue;
    // Splits at the first "=", so "a=b=c" has the value "b=c". A part without one is a key with an
    // empty value.
    size_t eq = part.find('=');
    BASE_ASSIGN_OR_RETURN(std::string key, QueryUnescape(part.substr(0, eq)));
    std::string value;
    if (eq != std::string_view::npos) {
      BASE_ASSIGN_OR_RETURN(value, QueryUnescape(part.substr(eq + 1)));
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}


namespace {

// RFC 3986 5.2.4 on an unescaped path; a final "." or ".." keeps its slash.
std::string urlRemoveDotSegments(const std::string& full) {
  if (full.empty()) return "";
  std::vector<std::string> out;
  size_t start = 0;
  bool trailing = false;
  const bool abs = full[0] == '/';
  if (abs) start = 1;
  // "<=" because a path ending in "/" has an empty last element at start == size. Keeping it
  // preserves the slash: "/a/" gives "a" and "", joined as "/a/".
  while (start <= full.size()) {
    size_t slash = full.find('/', start);
    std::string elem = full.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    bool last = slash == std::string::npos;
    trailing = false;
    if (elem == ".") {
      trailing = last;
    } else if (elem == "..") {
      // Steps above the root are dropped: "/a/../../d" becomes "/d".
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.push_back(elem);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string res = abs ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) res += '/';
    res += out[i];
  }
  // "/a/b/.." leaves "a" and ends as "/a/", since a final dot step names a directory.
  if (trailing && !res.empty() && res.back() != '/') res += '/';
  return res;
}

}  // namespace

Result<URL> ResolveReference(const URL& base, std::string_view refText) {
  BASE_ASSIGN_OR_RETURN(URL ref, ParseURL(refText));
  URL url = ref;
  if (ref.scheme.empty()) url.scheme = base.scheme;
  // Paths are resolved in their escaped form, so "%2f" stays an escape.
  auto setPath = [&url](const std::string& escaped) {
    auto plain = PathUnescape(escaped);
    url.path = plain ? *plain : escaped;
    // Cleared before the comparison, or EscapedPath could return the old raw_path instead of the
    // default escaping it is meant to show here.
    url.raw_path.clear();
    if (url.EscapedPath() != escaped) url.raw_path = escaped;
  };
  // A reference with its own scheme or authority takes no path, query or fragment from base; only
  // its dot steps are removed.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    setPath(urlRemoveDotSegments(ref.EscapedPath()));
    return url;
  }
  if (!ref.opaque.empty()) {
    url.user.reset();
    url.host.clear();
    url.path.clear();
    return url;
  }
  // An empty reference keeps the base's query, but "?" replaces it with an empty one. The fragment
  // is inherited only when the text had no "#", so "#" alone clears it.
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    url.raw_query = base.raw_query;
    if (!ref.has_fragment) {
      url.fragment = base.fragment;
      url.raw_fragment = base.raw_fragment;
      url.has_fragment = base.has_fragment;
    }
  }
  url.host = base.host;
  url.user = base.user;
  std::string basePath = base.EscapedPath(), refPath = ref.EscapedPath();
  std::string full;
  if (refPath.empty()) {
    full = basePath;
  } else if (refPath[0] != '/') {
    // The last segment of the base gives way: "/a/b/c" with "d" becomes "/a/b/d". An empty base
    // path adds nothing, and the missing slash is put in front further down.
    size_t slash = basePath.rfind('/');
    full = (slash == std::string::npos ? std::string() : basePath.substr(0, slash + 1)) + refPath;
  } else {
    full = refPath;
  }
  full = urlRemoveDotSegments(full);
  if (!url.host.empty() && !full.empty() && full[0] != '/') full = "/" + full;
  setPath(full);
  return url;
}

Result<URL> ResolveRedirectLocation(const URL& base, std::string_view location) {
  BASE_ASSIGN_OR_RETURN(URL url, ResolveReference(base, location));
  // Done after resolving, because an empty location inherits the fragment of base.
  url.fragment.clear();
  url.raw_fragment.clear();
  url.has_fragment = false;
  return url;
}

}  // namespace base
