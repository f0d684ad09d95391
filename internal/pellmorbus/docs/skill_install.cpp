#include "internal/pellmorbus/docs/skill_install.h"

#include <map>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/codex/home_inventory.h"
#include "internal/pellmorbus/docs/skill_publish.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

base::Seam<void(size_t, const pinnedCodexHome&)> afterSkillCodexHomePinned([](size_t, const pinnedCodexHome&) {});

namespace {

namespace fp = base::filepath;

constexpr std::chrono::seconds kSkillDownloadTimeout{30};
constexpr int kSkillDownloadMaxRequests = 10;

std::string skillEnv(const char* name) { return std::string(base::TrimSpace(base::Getenv(name))); }

base::Result<std::string> skillUserHome(std::string_view flag) {
  std::string home(base::TrimSpace(flag));
  if (!home.empty()) return fp::Clean(home);
  auto h = UserHomeDir();
  if (!h) return std::unexpected(base::Errorf("could not resolve the home directory: %w", h.error()));
  return *h;
}

std::string skillHostLower(const base::URL& u) { return base::ToLowerASCII(u.host); }

bool skillIsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::vector<agentSkillTarget> codexTargets(const std::string& codexHome) {
  return {
      {fp::Join(codexHome, "skills"), "pellmor", "/pellmor.SKILL.md", std::string(kPellmorSkillMarker), codexHome},
      {fp::Join(codexHome, "skills"), "listen", "/codex-listen.SKILL.md", std::string(kCodexListenSkillMarker), codexHome},
  };
}

}  // namespace

bool skillDirExists(const std::string& path) {
  auto st = base::StatPath(path);
  return st && st->IsDir();
}

std::vector<agentSkillTarget> detectAgentSkillTargets(const std::string& home) {
  std::vector<agentSkillTarget> out;
  const agentSkillTarget pellmor{"", "pellmor", "/pellmor.SKILL.md", std::string(kPellmorSkillMarker), ""};
  if (std::string claude = skillEnv("CLAUDE_CONFIG_DIR"); !claude.empty()) {
    agentSkillTarget t = pellmor;
    t.dir = fp::Join(claude, "skills");
    out.push_back(t);
  } else if (!base::Getenv("CLAUDE_CODE_SESSION_ID").empty() || skillDirExists(fp::Join(home, ".claude"))) {
    agentSkillTarget t = pellmor;
    t.dir = fp::Join(home, ".claude", "skills");
    out.push_back(t);
  }
  if (std::string codex = skillEnv("CODEX_HOME"); !codex.empty()) {
    for (auto& t : codexTargets(codex)) out.push_back(t);
  } else if (skillDirExists(fp::Join(home, ".codex"))) {
    for (auto& t : codexTargets(fp::Join(home, ".codex"))) out.push_back(t);
  }
  if (skillDirExists(fp::Join(home, ".openclaw"))) {
    out.push_back({fp::Join(home, ".openclaw", "skills"), "pellmor", "/openclaw.SKILL.md",
                   std::string(kPellmorSkillMarker), ""});
  }
  for (const char* agent : {".cursor", ".gemini"}) {
    if (!skillDirExists(fp::Join(home, agent))) continue;
    agentSkillTarget t = pellmor;
    t.dir = fp::Join(home, agent, "skills");
    out.push_back(t);
  }
  return out;
}

base::Error validateSkillDownloadURL(const std::optional<base::URL>& url) {
  const base::Error invalid = base::Error::New("invalid skill download URL");
  if (!url || url->user || url->host.empty() || url->has_fragment) return invalid;
  std::string scheme = base::ToLowerASCII(url->scheme);
  if (scheme == "https") return {};
  std::string host = base::ToLowerASCII(url->Hostname());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (scheme == "http" && (host == "localhost" || host == "127.0.0.1" || host == "::1")) return {};
  return base::Error::New("skill downloads require HTTPS except on loopback development hosts");
}

bool sameSkillDownloadOrigin(const base::URL& a, const base::URL& b) {
  return base::ToLowerASCII(a.scheme) == base::ToLowerASCII(b.scheme) && skillHostLower(a) == skillHostLower(b);
}

base::Result<std::string> skillHTTPGet(std::string_view url) {
  auto parsed = base::ParseURL(url);
  BASE_RETURN_IF_ERROR(validateSkillDownloadURL(parsed ? std::optional<base::URL>(*parsed) : std::nullopt));
  const base::URL first = *parsed;
  base::CancelContext timed = base::WithTimeout(base::Background(), kSkillDownloadTimeout);
  struct cancelOnReturn {
    base::CancelFunc& cancel;
    ~cancelOnReturn() { cancel(); }
  } guard{timed.cancel};
  base::URL current = first;
  base::HTTPRequest req{.Method = "GET", .URL = current.String()};
  req.MaxBodyBytes = kSkillDownloadMaxBytes + 1;
  for (int requests = 1;; ++requests) {
    BASE_ASSIGN_OR_RETURN(base::HTTPResponse resp, base::HTTPDo(timed.ctx, req));
    if (skillIsRedirect(resp.Status)) {
      auto location = resp.Header("Location");
      if (!location) return std::unexpected(base::Errorf("unexpected status %d from %s", resp.Status, req.URL));
      if (requests >= kSkillDownloadMaxRequests) {
        return std::unexpected(base::Error::New("too many redirects while downloading skill"));
      }
      auto next = base::ResolveRedirectLocation(current, *location);
      if (!next || validateSkillDownloadURL(*next) || !sameSkillDownloadOrigin(first, *next)) {
        return std::unexpected(base::Errorf("skill download redirect changed origin from %s to %s", first.host,
                                            next ? next->host : std::string(*location)));
      }
      current = *next;
      req.URL = current.String();
      continue;
    }
    if (resp.Status != 200) return std::unexpected(base::Errorf("unexpected status %d from %s", resp.Status, req.URL));
    if (resp.Body.size() > kSkillDownloadMaxBytes || resp.Truncated) {
      return std::unexpected(base::Errorf("skill download from %s exceeds %d bytes", req.URL, kSkillDownloadMaxBytes));
    }
    return std::move(resp.Body);
  }
}

base::Result<std::string> prepareAgentsFallbackDirectory(const std::string& home) {
  const std::string clean = fp::Clean(home);
  if (!fp::IsAbs(clean)) return std::unexpected(base::Error::New("agent fallback home must be absolute"));
  BASE_RETURN_IF_ERROR(validateSkillPhysicalDirectoryChain(clean, true));
  BASE_ASSIGN_OR_RETURN(base::Stat before, base::Lstat(clean));
  const std::string dir = fp::Join(clean, ".agents");
  auto st = base::Lstat(dir);
  if (!st) {
    if (!base::Is(st.error(), base::ErrNotExist)) return std::unexpected(st.error());
    if (base::Error err = base::Mkdir(dir, 0755); err && !base::Is(err, base::ErrExist)) {
      return std::unexpected(base::Errorf("could not create %s: %w", dir, err));
    }
  } else if (!st->IsDir()) {
    return std::unexpected(base::Errorf("AGENTS.md fallback parent must be a physical directory: %s", dir));
  }
  BASE_RETURN_IF_ERROR(validateSkillPhysicalDirectoryChain(dir, true));
  auto after = base::Lstat(clean);
  if (!after || !after->SameFile(before)) return std::unexpected(base::Error::New("agent fallback home changed during setup"));
  return dir;
}

base::Result<skillInstallResult> runSkillInstallWithOptions(const skillInstallOptions& options) {
  BASE_ASSIGN_OR_RETURN(std::string home, skillUserHome(options.Home));
  std::string baseURL = options.BaseURL.empty() ? DefaultBaseURL() : options.BaseURL;
  while (baseURL.ends_with('/')) baseURL.pop_back();

  std::vector<agentSkillTarget> targets = detectAgentSkillTargets(home);
  if (options.CodexOnly || !options.CodexListen) {
    std::erase_if(targets, [&](const agentSkillTarget& t) {
      bool keep = (!options.CodexOnly || !t.codexHome.empty()) &&
                  (options.CodexListen || t.codexHome.empty() || t.name != "listen");
      return !keep;
    });
  }

  std::map<std::string, pinnedCodexHome> pinned;
  std::vector<std::string> homes;
  for (size_t i = 0; i < targets.size(); ++i) {
    agentSkillTarget& t = targets[i];
    if (t.codexHome.empty()) continue;
    const std::string key = fp::Clean(t.codexHome);
    auto it = pinned.find(key);
    if (it == pinned.end()) {
      BASE_ASSIGN_OR_RETURN(pinnedCodexHome pin, resolveValidatedCodexHome(t.codexHome));
      it = pinned.emplace(key, pin).first;
    }
    const pinnedCodexHome& pin = it->second;
    auto rel = fp::Rel(key, fp::Clean(t.dir));
    if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../")) {
      return std::unexpected(base::Error::New("Codex skill directory is outside its validated home"));
    }
    t.dir = fp::Join(pin.physical, *rel);
    t.codexHome = pin.physical;
    for (const std::string& h : {pin.lexical, pin.physical}) {
      if (std::find(homes.begin(), homes.end(), h) == homes.end()) homes.push_back(h);
    }
    afterSkillCodexHomePinned(i, pin);
  }

  skillInstallResult result;
  auto install = [&]() -> base::Error {
    std::vector<ownedSkillDestination> verdicts;
    for (const agentSkillTarget& t : targets) {
      const std::string skill = fp::Join(t.dir, t.name, kSkillFileName);
      BASE_ASSIGN_OR_RETURN(ownedSkillDestination d, validateOwnedSkillDestination(t.dir, skill, t.ownershipMarker, t.asset));
      verdicts.push_back(d);
    }
    if (!targets.empty() || options.CodexOnly) {
      std::map<std::string, std::string> fetched;
      for (size_t i = 0; i < targets.size(); ++i) {
        const agentSkillTarget& t = targets[i];
        const ownedSkillDestination& d = verdicts[i];
        const std::string skill = fp::Join(t.dir, t.name, kSkillFileName);
        if (d.Exists && d.Conflict) {
          result.Preserved.push_back(skill);
          result.Conflicts.push_back(skill);
          continue;
        }
        auto cached = fetched.find(t.asset);
        if (cached == fetched.end()) {
          auto body = skillHTTPGet(baseURL + t.asset);
          if (!body) return base::Errorf("could not download %s: %w", t.asset, body.error());
          cached = fetched.emplace(t.asset, std::move(*body)).first;
        }
        const std::string& content = cached->second;
        if (content.find(t.ownershipMarker) == std::string::npos) {
          return base::Errorf("downloaded %s is missing its Pellmor ownership marker", t.asset);
        }
        base::Error err = d.Exists ? skillReplaceOwnedFile(t.dir, skill, d.ProvingMarker, content)
                                   : skillWriteOwnedFileNoClobber(t.dir, skill, content);
        if (base::Is(err, errCodexSkillConcurrentlyPreserved)) {
          result.Preserved.push_back(skill);
          result.Conflicts.push_back(skill);
          continue;
        }
        if (err) return err;
        result.Installed.push_back(skill);
      }
      return {};
    }
    BASE_ASSIGN_OR_RETURN(std::string dir, prepareAgentsFallbackDirectory(home));
    const std::string file = fp::Join(dir, "AGENTS.md");
    bool present = false;
    auto existing = readOwnedSkillFileNoFollow(file, "AGENTS.md fallback");
    if (existing) {
      present = true;
      if (existing->Data.find(kAgentsMDMarker) != std::string::npos) {
        result.AgentsMD = file;
        return {};
      }
    } else if (!base::Is(existing.error(), base::ErrNotExist)) {
      return base::Errorf("could not safely inspect %s: %w", file, existing.error());
    }
    auto body = skillHTTPGet(baseURL + "/agents.md");
    if (!body) {
      return base::Errorf("no coding-agent skills directory was found, and the AGENTS.md fallback could not be fetched: %w",
                          body.error());
    }
    if (present) {
      BASE_RETURN_IF_ERROR(appendOwnedSkillFileNoFollow(file, "AGENTS.md fallback", "\n" + *body));
    } else {
      BASE_RETURN_IF_ERROR(createOwnedSkillFileNoFollow(file, *body));
    }
    result.AgentsMD = file;
    return {};
  };
  base::Error err = base::TrimSpace(options.Home).empty() ? WithCodexHomeInstall(homes, install)
                                                          : WithCodexHomeInstallForTestUserHome(home, homes, install);
  if (err) return std::unexpected(err);
  return result;
}

std::string encodeSkillInstallResult(const skillInstallResult& result) {
  nlohmann::ordered_json j;
  j["ok"] = true;
  j["installed"] = result.Installed.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(result.Installed);
  if (!result.Preserved.empty()) j["preserved"] = result.Preserved;
  if (!result.Conflicts.empty()) j["conflicts"] = result.Conflicts;
  if (!result.AgentsMD.empty()) j["agents_md"] = result.AgentsMD;
  return base::JSONIndent(j) + "\n";
}

base::Error runSkillRegisterCodexHomeWithOptions(std::string_view homeFlag,
                                                 const std::function<base::Error(const std::vector<std::string>&)>& done) {
  BASE_ASSIGN_OR_RETURN(std::string home, skillUserHome(homeFlag));
  std::string codex = skillEnv("CODEX_HOME");
  if (codex.empty()) codex = fp::Join(home, ".codex");
  BASE_ASSIGN_OR_RETURN(pinnedCodexHome pin, resolveValidatedCodexHome(codex));
  std::vector<std::string> homes = uniqueCleanPaths({pin.lexical, pin.physical});
  auto print = [&]() -> base::Error { return done(homes); };
  return base::TrimSpace(homeFlag).empty() ? WithCodexHomeInstall(homes, print)
                                           : WithCodexHomeInstallForTestUserHome(home, homes, print);
}

}  // namespace pellmorbus
