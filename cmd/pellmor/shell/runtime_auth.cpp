#include "cmd/pellmor/shell/runtime_auth.h"

#include <sys/stat.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/selection.h"

namespace pellmor::cmd {

using json = nlohmann::json;

namespace {

constexpr std::string_view kClaudeHostHint =
    "Claude Code isn't logged in yet — run `claude` and sign in (or `claude setup-token`).";
constexpr std::string_view kClaudeSandboxHint =
    "Claude Code isn't logged in yet — run `claude` inside the Docker sandbox, then `/login`.";
constexpr std::string_view kCodexHint = "Codex isn't logged in yet — run `codex login`.";

// Sign-in files are small; anything larger is not one of theirs.
constexpr size_t kAuthFileLimit = 4 << 20;

enum class ReadOutcome { kOK, kMissing, kUnreadable };

ReadOutcome readRuntimeAuthFile(const std::string& path, std::string& out) {
  // Links are followed (dotfiles are often linked in); anything but a
  // regular file of a sane size is unreadable, so a FIFO never blocks us.
  auto st = base::StatPath(path);
  if (!st) return base::Is(st.error(), base::ErrNotExist) ? ReadOutcome::kMissing : ReadOutcome::kUnreadable;
  if (!st->IsRegular() || st->size > static_cast<int64_t>(kAuthFileLimit)) return ReadOutcome::kUnreadable;
  auto data = base::ReadFile(path);
  if (!data) return base::Is(data.error(), base::ErrNotExist) ? ReadOutcome::kMissing : ReadOutcome::kUnreadable;
  out = std::move(*data);
  return ReadOutcome::kOK;
}

// A Claude Code file that cannot be read: missing is decided (not signed
// in), anything else undecided. Nullopt when data holds the file.
std::optional<AuthFileVerdict> claudeFileVerdict(const std::string& path, std::string& data) {
  switch (readRuntimeAuthFile(path, data)) {
    case ReadOutcome::kMissing:
      return AuthFileVerdict{false, true};
    case ReadOutcome::kUnreadable:
      return AuthFileVerdict{false, false};
    case ReadOutcome::kOK:
      break;
  }
  return std::nullopt;
}

bool authNonBlankString(const json& v) { return v.is_string() && !base::TrimSpace(v.get_ref<const std::string&>()).empty(); }

RuntimeAuthState authReady() { return {true, ""}; }

RuntimeAuthState claudeAuthState(const RuntimeAuthOptions& o) {
  if (o.UseEnvKeys && !base::Getenv("ANTHROPIC_API_KEY").empty()) return authReady();
  auto home = base::UserHomeDir();
  if (!home) return authReady();
  AuthFileVerdict account = ClaudeJSONAuthState(base::filepath::Join(*home, ".claude.json"), o.Strict);
  if (account.Decided && account.SignedIn) return authReady();
  if (!account.Decided && !o.Strict) return authReady();
  AuthFileVerdict creds = ClaudeCredentialsAuthState(base::filepath::Join(*home, ".claude", ".credentials.json"));
  if ((creds.Decided && !creds.SignedIn) || (!creds.Decided && o.Strict)) {
    return {false, std::string(o.Strict ? kClaudeSandboxHint : kClaudeHostHint)};
  }
  return authReady();
}

RuntimeAuthState codexAuthState(const RuntimeAuthOptions& o) {
  if (o.UseEnvKeys && !base::Getenv("OPENAI_API_KEY").empty()) return authReady();
  std::string dir;
  if (o.HonourCodexHome) dir = base::Getenv("CODEX_HOME");
  if (dir.empty()) {
    auto home = base::UserHomeDir();
    if (!home) return authReady();
    dir = base::filepath::Join(*home, ".codex");
  }
  std::string data;
  if (readRuntimeAuthFile(base::filepath::Join(dir, "auth.json"), data) == ReadOutcome::kOK) {
    auto doc = base::ParseJSON(data);
    if (!doc) {
      if (!o.Strict) return authReady();
    } else if (doc->is_object()) {
      const json& d = *doc;
      if (d.contains("OPENAI_API_KEY") && authNonBlankString(d["OPENAI_API_KEY"])) return authReady();
      if (d.contains("tokens") && d["tokens"].is_object() && d["tokens"].contains("access_token") &&
          authNonBlankString(d["tokens"]["access_token"])) {
        return authReady();
      }
    }
  }
  return {false, std::string(kCodexHint)};
}

}  // namespace

base::Seam<bool(const std::string&)> dockerRuntimeFileExists([](const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
});

bool runningInsideDockerAgentSandbox() {
  if (base::Getenv("PELLMOR_IO_AGENT_SANDBOX") == "1") return true;
  auto home = pellmorbus::PellmorIOHomeOverride();
  return home && *home && **home == "/state" && dockerRuntimeFileExists("/usr/local/bin/agent-entrypoint.sh");
}

base::Seam<bool()> RunningInsideDockerAgentSandbox([] { return runningInsideDockerAgentSandbox(); });

bool CredentialTokenKey(std::string_view key) {
  std::string k;
  for (char c : key) {
    if (c == '_' || c == '-') continue;
    k.push_back(c);
  }
  k = base::ToLowerASCII(k);
  for (std::string_view name : {"token", "apikey", "idtoken", "accesstoken", "refreshtoken", "sessiontoken",
                                "anthropicapikey"}) {
    if (k == name) return true;
  }
  return false;
}

bool HasTokenBearingCredential(const json& value) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (CredentialTokenKey(key) && authNonBlankString(member)) return true;
      if (HasTokenBearingCredential(member)) return true;
    }
    return false;
  }
  if (value.is_array()) {
    for (const auto& element : value) {
      if (HasTokenBearingCredential(element)) return true;
    }
  }
  return false;
}

bool HasTokenBearingCredentialJSON(std::string_view raw) {
  auto doc = base::ParseJSON(raw);
  return doc && HasTokenBearingCredential(*doc);
}

AuthFileVerdict ClaudeJSONAuthState(const std::string& path, bool strict) {
  std::string data;
  if (auto verdict = claudeFileVerdict(path, data)) return *verdict;
  auto doc = base::ParseJSON(data);
  if (!doc || !doc->is_object()) return {false, false};
  auto it = doc->find("oauthAccount");
  if (it == doc->end() || it->is_null()) return {false, true};
  bool empty = (it->is_object() || it->is_array()) ? it->empty()
                                                    : (it->is_string() && it->get_ref<const std::string&>().empty());
  if (empty) return {false, true};
  if (strict && !HasTokenBearingCredential(*it)) return {false, true};
  return {true, true};
}

AuthFileVerdict ClaudeCredentialsAuthState(const std::string& path) {
  std::string data;
  if (auto verdict = claudeFileVerdict(path, data)) return *verdict;
  if (base::TrimSpace(data).empty()) return {false, true};
  auto doc = base::ParseJSON(data);
  if (!doc || !doc->is_object()) return {false, false};
  return {HasTokenBearingCredential(*doc), true};
}

RuntimeAuthState RuntimeAuthStateWithOptions(std::string_view runtime, const RuntimeAuthOptions& options) {
  if (runtime == "claude") return claudeAuthState(options);
  if (runtime == "codex") return codexAuthState(options);
  return authReady();
}

RuntimeAuthState RuntimeAuthStateFor(std::string_view runtime) {
  return RuntimeAuthStateWithOptions(runtime, {.UseEnvKeys = true, .HonourCodexHome = true, .Strict = false});
}

RuntimeAuthState RuntimeFileAuthState(std::string_view runtime) {
  return RuntimeAuthStateWithOptions(runtime, {.UseEnvKeys = false, .HonourCodexHome = false, .Strict = true});
}

std::string RuntimeAuthHeaderValue() {
  bool sandbox = RunningInsideDockerAgentSandbox();
  std::string out;
  for (std::string_view name : {"claude", "codex"}) {
    RuntimeAuthState s = sandbox ? RuntimeFileAuthState(name) : RuntimeAuthStateFor(name);
    if (!s.Ready) continue;
    if (!out.empty()) out += ",";
    out += name;
  }
  return out;
}

}  // namespace pellmor::cmd
