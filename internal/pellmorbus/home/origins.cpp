// NormalizeOrigin and the slug of named accounts' homes.
#include <string>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/home/principal.h"

namespace pellmorbus {

namespace {

using base::Error;

// Tests single bytes without the locale, so the bytes of a non-ASCII UTF-8 character all count as
// separators in PrincipalSlug.
bool IsAlnumASCII(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The host that the www alias folds to.
const std::string& ProductionHost() {
  static const std::string host = [] {
    auto u = base::ParseURL(kProductionOrigin);
    return u ? base::ToLowerASCII(u->Hostname()) : std::string();
  }();
  return host;
}

}  // namespace

base::Result<std::string> NormalizeOrigin(std::string_view origin) {
  std::string_view text = base::TrimSpace(origin);
  // Blank input succeeds with an empty string, so callers must tell "no origin" apart from an
  // error.
  if (text.empty()) return std::string();
  auto u = base::ParseURL(text);
  if (!u || u->host.empty()) {
    return std::unexpected(Error::New("origin must be an absolute http(s) URL"));
  }
  const std::string scheme = base::ToLowerASCII(u->scheme);
  if (scheme != "https" && scheme != "http") {
    return std::unexpected(Error::New("origin must use http or https"));
  }
  if (u->user.has_value() || !u->raw_query.empty() || !u->fragment.empty() ||
      (!u->path.empty() && u->path != "/")) {
    return std::unexpected(
        Error::New("origin must not include credentials, a path, query, or fragment"));
  }
  std::string host = base::ToLowerASCII(u->Hostname());
  std::string port = u->Port();
  if (host.empty()) return std::unexpected(Error::New("origin must include a host"));
  // Default ports go before the www test, so https on www with port 443 folds too; http on www is
  // left as it is.
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port.clear();
  if (scheme == "https" && port.empty() && host == "www." + ProductionHost()) {
    host = ProductionHost();
  }
  // A colon inside the host means an IPv6 literal, which needs its brackets back before a port can
  // be appended.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  if (!port.empty()) host += ":" + port;
  return scheme + "://" + host;
}

std::string PrincipalSlug(std::string_view origin, std::string_view account) {
  std::string origin_part;
  // An origin that does not normalize still gets a slug, from its trimmed text, so this function
  // has no failure result.
  if (auto n = NormalizeOrigin(origin); n && !n->empty()) {
    origin_part = *n;
  } else {
    origin_part = std::string(base::TrimSpace(origin));
  }
  const std::string acct(base::TrimSpace(account));
  const std::string joined = origin_part + "-" + acct;

  std::string readable;
  bool in_run = false;
  for (char c : joined) {
    if (IsAlnumASCII(c)) {
      readable.push_back(c);
      in_run = false;
    } else if (!in_run) {
      readable.push_back('-');
      in_run = true;
    }
  }
  auto trim_dashes = [](std::string& s, bool leading) {
    if (leading) {
      size_t i = s.find_first_not_of('-');
      s.erase(0, i == std::string::npos ? s.size() : i);
    }
    while (!s.empty() && s.back() == '-') s.pop_back();
  };
  trim_dashes(readable, true);
  readable = base::ToLowerASCII(readable);
  if (readable.empty()) readable = "account";
  // Only ASCII is left here, so the cut cannot split a character, but it can expose a trailing
  // dash.
  if (readable.size() > 48) {
    readable.resize(48);
    trim_dashes(readable, false);
  }
  std::string digest_input = origin_part;
  // The NUL keeps the boundary that the readable part loses: "a-b" with "c" and "a" with "b-c"
  // read alike but hash differently.
  digest_input.push_back('\0');
  digest_input += acct;
  return readable + "-" + base::SHA256Hex(digest_input);
}

}  // namespace pellmorbus
