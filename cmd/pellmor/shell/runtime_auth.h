// Whether the coding agents (Claude Code, Codex) are signed in for this user,
// judged from their own sign-in files and the API-key variables only. Only the
// runtime names ever leave here: no value is kept, compared, printed or
// logged.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/seams.h"

namespace pellmor::cmd {

struct RuntimeAuthState {
  bool Ready = false;
  std::string Hint;  // empty when ready
};

struct RuntimeAuthOptions {
  bool UseEnvKeys = false;
  bool HonourCodexHome = false;
  // The Docker sandbox reading: no benefit of the doubt for unreadable files
  // and tokens required inside the account record.
  bool Strict = false;
};

// Whether this process runs inside the Docker agent sandbox
// (PELLMOR_IO_AGENT_SANDBOX is "1").
extern base::Seam<bool()> RunningInsideDockerAgentSandbox;
// PELLMOR_IO_AGENT_SANDBOX is "1", or the home override is "/state" and the
// agent entrypoint file exists (dockerRuntimeFileExists, replaceable).
bool runningInsideDockerAgentSandbox();
extern base::Seam<bool(const std::string& path)> dockerRuntimeFileExists;

// The X-Pellmor-Runtime-Auth value: the ready runtimes among "claude",
// "codex", in that order, joined by ",".
std::string RuntimeAuthHeaderValue();
// The host reading (API keys, CODEX_HOME).
RuntimeAuthState RuntimeAuthStateFor(std::string_view runtime);
// Files only, strict.
RuntimeAuthState RuntimeFileAuthState(std::string_view runtime);
RuntimeAuthState RuntimeAuthStateWithOptions(std::string_view runtime, const RuntimeAuthOptions& options);

struct AuthFileVerdict {
  bool SignedIn = false;
  bool Decided = false;
};
AuthFileVerdict ClaudeJSONAuthState(const std::string& path, bool strict);
AuthFileVerdict ClaudeCredentialsAuthState(const std::string& path);

bool HasTokenBearingCredentialJSON(std::string_view raw);
bool HasTokenBearingCredential(const nlohmann::json& value);
bool CredentialTokenKey(std::string_view key);

}  // namespace pellmor::cmd
