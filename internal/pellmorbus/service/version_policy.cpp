#include "internal/pellmorbus/service/version_policy.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/base/url.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/service/trusted_npm.h"

namespace pellmorbus {

namespace {

constexpr std::chrono::milliseconds kVersionCheckRequestLimit{2000};
constexpr std::chrono::hours kDefaultVersionCheckTTL{1};

bool allDecimalDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The part of a version before "-" and "+", without a leading "v".
std::string_view versionCore(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  size_t end = v.find_first_of("-+");
  return v.substr(0, end);
}

}  // namespace

base::Seam<base::Result<CLIVersionPolicy>(const base::Context&, std::string_view, std::string_view, std::string_view,
                                          std::string_view)>
    fetchForegroundCLIVersion([](const base::Context& ctx, std::string_view baseURL, std::string_view current,
                                 std::string_view instanceID, std::string_view platform) {
      return fetchCLIVersionWithCapability(ctx, baseURL, current, instanceID, platform, kForegroundUpdateCapability);
    });

base::Seam<std::chrono::system_clock::time_point()> versionCheckNow([] { return base::Now(); });

base::Result<CLIVersionPolicy> fetchCLIVersionWithCapability(const base::Context& ctx, std::string_view baseURL,
                                                             std::string_view current, std::string_view instanceID,
                                                             std::string_view platform, std::string_view capability) {
  std::string base(baseURL);
  while (base.ends_with('/')) base.pop_back();
  base::HTTPRequest req;
  req.Method = "GET";
  req.URL = base + "/cli/version?current=" + base::QueryEscape(current);
  req.Headers = {{"Accept", "application/json"}, {"X-Pellmor-CLI-Version", std::string(current)}};
  if (!capability.empty()) req.Headers.emplace_back("X-Pellmor-CLI-Update-Capability", std::string(capability));
  if (!instanceID.empty()) req.Headers.emplace_back("X-Pellmor-CLI-Id", std::string(instanceID));
  if (!platform.empty()) req.Headers.emplace_back("X-Pellmor-CLI-OS-Arch", std::string(platform));
  req.Timeout = kVersionCheckRequestLimit;
  req.MaxBodyBytes = 1 << 20;
  BASE_ASSIGN_OR_RETURN(base::HTTPResponse resp, base::HTTPDo(ctx, req));
  if (resp.Status != 200) return std::unexpected(base::Errorf("cli version check returned status %d", resp.Status));
  auto v = base::ParseJSON(resp.Body);
  if (!v) return std::unexpected(base::Errorf("decode cli version response: %w", v.error()));
  CLIVersionPolicy p;
  base::Error err = base::JSONDecodeString(*v, "minimum", p.Minimum);
  if (!err) err = base::JSONDecodeString(*v, "latest", p.Latest);
  if (!err) err = base::JSONDecodeString(*v, "environment", p.Environment);
  if (!err && !v->is_object() && !v->is_null()) err = base::Errorf("json: cannot unmarshal %s into object", base::JSONKind(*v));
  if (err) return std::unexpected(base::Errorf("decode cli version response: %w", err));
  return p;
}

base::Result<CLIVersionPolicy> fetchCLIVersion(const base::Context& ctx, std::string_view baseURL,
                                               std::string_view current, std::string_view instanceID,
                                               std::string_view platform) {
  return fetchCLIVersionWithCapability(ctx, baseURL, current, instanceID, platform, "");
}

std::string versionCheckBaseURL() {
  if (auto snap = detail::principalSnapshotValue(); snap && !base::TrimSpace(snap->Origin).empty()) {
    return snap->Origin;
  }
  return CurrentEnvironment().DefaultBaseURL();
}

std::chrono::nanoseconds versionCheckTTL() {
  std::string text(base::TrimSpace(base::Getenv(kVersionCheckTTLEnv)));
  if (text.empty()) return kDefaultVersionCheckTTL;
  auto d = base::ParseDuration(text);
  if (!d || d->count() < 0) return kDefaultVersionCheckTTL;
  return *d;
}

std::string cliInstanceID() {
  std::string host;
  if (auto h = Hostname()) host = *h;
  std::string home;
  if (auto paths = ResolvePaths("")) home = paths->Home;
  return base::HexEncode(base::SHA256(host + "|" + home).substr(0, 8));
}

std::string cliPlatform() { return upgradePlatformOS() + "/" + upgradePlatformArch(); }

std::optional<VersionCheckCache> readVersionCheckCache(const std::string& home) {
  auto text = base::ReadRegularFileNoFollow(base::filepath::Join(home, kVersionCheckCacheFileName), 1 << 20);
  if (!text) return std::nullopt;
  auto v = base::ParseJSON(*text);
  if (!v || !v->is_object()) return std::nullopt;
  VersionCheckCache c;
  std::string checked;
  if (base::JSONDecodeString(*v, "checked_at", checked) || base::JSONDecodeString(*v, "base_url", c.BaseURL) ||
      base::JSONDecodeString(*v, "minimum", c.Minimum) || base::JSONDecodeString(*v, "latest", c.Latest)) {
    return std::nullopt;
  }
  if (!checked.empty()) {
    auto t = base::ParseRFC3339(checked);
    if (!t) return std::nullopt;
    c.CheckedAt = *t;
    c.CheckedAtSet = true;
  }
  return c;
}

void writeVersionCheckCache(const std::string& home, std::chrono::system_clock::time_point checkedAt,
                            std::string_view baseURL, std::string_view minimum, std::string_view latest) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["checked_at"] = FormatLocalRFC3339Nano(checkedAt);
  o["base_url"] = baseURL;
  o["minimum"] = minimum;
  o["latest"] = latest;
  (void)WritePrivateFileAtomic(base::filepath::Join(home, kVersionCheckCacheFileName), base::JSONCompact(o), 0600);
}

bool cliVersionCacheFresh(const VersionCheckCache& cache, std::chrono::system_clock::time_point now,
                          std::chrono::nanoseconds ttl) {
  if (!cache.CheckedAtSet || base::TrimSpace(cache.Minimum).empty() || ttl < std::chrono::nanoseconds(1)) {
    return false;
  }
  auto age = now - cache.CheckedAt;
  return age >= std::chrono::nanoseconds::zero() && age < ttl;
}

std::optional<CLIVersionNumbers> parseCLIVersion(std::string_view version) {
  std::string_view trimmed = base::TrimSpace(version);
  if (trimmed.empty() || trimmed == "dev") return std::nullopt;
  std::string_view core = versionCore(trimmed);
  int64_t parts[3] = {0, 0, 0};
  const std::vector<std::string_view> pieces = base::SplitString(core, '.');
  for (size_t index = 0; index < 3 && index < pieces.size(); ++index) {
    if (!allDecimalDigits(pieces[index]) || pieces[index].size() > 18) return std::nullopt;
    parts[index] = std::stoll(std::string(pieces[index]));
  }
  return CLIVersionNumbers{parts[0], parts[1], parts[2]};
}

std::string cliVersionPrerelease(std::string_view version) {
  std::string_view v = base::TrimSpace(version);
  size_t plus = v.find('+');
  v = v.substr(0, plus);
  size_t dash = v.find('-');
  if (dash == std::string_view::npos) return "";
  return std::string(v.substr(dash + 1));
}

std::optional<uint64_t> prereleaseInt(std::string_view ident) {
  if (!allDecimalDigits(ident) || ident.size() > 19) return std::nullopt;
  return std::stoull(std::string(ident));
}

int comparePrereleaseIdent(std::string_view a, std::string_view b) {
  auto na = prereleaseInt(a), nb = prereleaseInt(b);
  if (na && nb) return *na < *nb ? -1 : (*na > *nb ? 1 : 0);
  if (na) return -1;
  if (nb) return 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int comparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  auto pa = base::SplitString(a, '.'), pb = base::SplitString(b, '.');
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    if (int c = comparePrereleaseIdent(pa[i], pb[i]); c != 0) return c;
  }
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

bool cliVersionOutdated(std::string_view version, std::string_view minimum) {
  auto v = parseCLIVersion(version), m = parseCLIVersion(minimum);
  if (!v || !m) return false;
  if (v->Major != m->Major) return v->Major < m->Major;
  if (v->Minor != m->Minor) return v->Minor < m->Minor;
  if (v->Patch != m->Patch) return v->Patch < m->Patch;
  return comparePrerelease(cliVersionPrerelease(version), cliVersionPrerelease(minimum)) < 0;
}

bool isTruthyEnv(std::string_view value) {
  std::string v = base::ToLowerASCII(base::TrimSpace(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

base::Error reexecPellmor(const std::string& binary, const std::vector<std::string>& args,
                          const std::vector<std::string>& env) {
  std::vector<std::string> argvStore;
  argvStore.push_back(binary);
  for (size_t i = 1; i < args.size(); ++i) argvStore.push_back(args[i]);
  std::vector<char*> argv, envp;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = env;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  ::execve(binary.c_str(), argv.data(), envp.data());
  return base::PathError("exec", binary, errno);
}

std::string FormatLocalRFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  struct tm local {};
  ::localtime_r(&secs, &local);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.ends_with('0')) digits.pop_back();
    out += "." + digits;
  }
  long off = local.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

}  // namespace pellmorbus
