/*
 * Builds the command package's regular expressions in one step and keeps them for the life of the
 * process. The first call of Patterns runs compile, which puts the expressions together from
 * literals, shared prefixes and the two pin helpers; later calls return the same object. The
 * version gate stands apart: it is a plain word lookup and compiles nothing.
 */
#include "cmd/pellmor/shell/patterns.h"

#include <array>
#include <string>

#include "cmd/pellmor/constants.h"
#include "internal/pellmorbus/constants.h"

namespace pellmor::cmd {

namespace {

// Both arguments are inserted as regular expressions, not as literal text. The value becomes group
// 1, so a key with alternatives must use a non-capturing group or it would shift that number.
std::string launchdPin(std::string_view key, std::string_view value) {
  return "(?s)<key>" + std::string(key) + "</key>\\s*<string>(" + std::string(value) + ")</string>";
}

// With (?m) the "^" matches at the start of any line, so the entry is found in the middle of a
// unit. Group 1 is the value as written, escapes included: /a \"b\" comes back with its
// backslashes.
std::string systemdPin(std::string_view key, std::string_view value) {
  return "(?m)^Environment=\"" + std::string(key) + "=(" + std::string(value) + ")\"";
}

// The prefixes are joined in without escaping and must hold no regex metacharacters.
CommandPatterns compile() {
  const std::string agentSecret(pellmorbus::kAgentSecretPrefix);
  const std::string librarySyncKey(kLibrarySyncKeyPrefix);
  const std::string baseURLKeys = "(?:PELLMOR_IO_BASE_URL|PELLMOR_IO_STAGING_BASE_URL)";
  // Designated initializers have to follow the declaration order of CommandPatterns. Patterns with
  // "^" and "$" judge a whole value; the Redact ones have no anchors and find matches inside
  // longer text. The tmux and zelk pins end in "*" and accept an empty value, while the home, env,
  // sync and base URL ones end in "+" and do not. In the systemd values, \\. consumes a backslash
  // with the character after it, so an escaped quote does not end the value.
  return CommandPatterns{
      .SetupAttemptID = RegexpMustCompile("^fla_[A-Za-z0-9_-]{12,80}$"),
      .RedactEmail = RegexpMustCompile(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})"),
      .RedactURL = RegexpMustCompile(R"(https?://[^\s)]+)"),
      .RedactLongToken = RegexpMustCompile("[A-Za-z0-9_-]{32,}"),
      .RedactLibrarySyncKey =
          RegexpMustCompile(librarySyncKey + "[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+"),
      .RedactAgentSecret = RegexpMustCompile(agentSecret + "[A-Za-z0-9_-]+"),
      .RedactSetupAttemptID = RegexpMustCompile("fla_[A-Za-z0-9_-]+"),
      .RunID = RegexpMustCompile("^flr_[A-Za-z0-9_-]{8,128}$"),
      .DaemonToken = RegexpMustCompile("^" + std::string(kDaemonTokenPrefix) +
                                       "(ag_[0-9a-f]{6,64})_([a-z]{2}_[0-9a-f]{32,64})_[0-9a-f-]{32,128}$"),
      .DeviceCode = RegexpMustCompile("^" + std::string(kDeviceCodePrefix) + "[0-9a-f-]{36}_[0-9a-f-]{36}$"),
      .UserCode = RegexpMustCompile("^[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{8}$"),
      .TmuxVersion = RegexpMustCompile(R"((\d+)\.(\d+))"),
      .LaunchdTmuxPin = RegexpMustCompile(launchdPin("PELLMOR_IO_TMUX_BIN", "[^<]*")),
      .LaunchdZelkPin = RegexpMustCompile(launchdPin("PELLMOR_IO_ZELK_BIN", "[^<]*")),
      .SystemdTmuxPin = RegexpMustCompile(systemdPin("PELLMOR_IO_TMUX_BIN", R"((?:[^"\\]|\\.)*)")),
      .SystemdZelkPin = RegexpMustCompile(systemdPin("PELLMOR_IO_ZELK_BIN", R"((?:[^"\\]|\\.)*)")),
      .EphemeralHandle = RegexpMustCompile("^[A-Za-z0-9][A-Za-z0-9._-]*[.]e-[0-9a-f]{8}$"),
      .EphemeralAgentSecret = RegexpMustCompile("^" + agentSecret + "[A-Za-z0-9._-]+$"),
      .EphemeralSessionKey = RegexpMustCompile("^[A-Za-z0-9._-]+$"),
      .SecretName = RegexpMustCompile("^[A-Za-z_][A-Za-z0-9_]*$"),
      .LaunchdHome = RegexpMustCompile(launchdPin("PELLMOR_IO_HOME", "[^<]+")),
      .LaunchdEnv = RegexpMustCompile(launchdPin("PELLMOR_IO_ENV", "[^<]+")),
      .LaunchdLocalSyncV2 = RegexpMustCompile(launchdPin("PELLMOR_IO_LOCAL_SYNC_V2", "[^<]+")),
      .LaunchdBaseURL = RegexpMustCompile(launchdPin(baseURLKeys, "[^<]+")),
      .SystemdHome = RegexpMustCompile(systemdPin("PELLMOR_IO_HOME", R"((?:[^"\\]|\\.)+)")),
      .SystemdEnv = RegexpMustCompile(systemdPin("PELLMOR_IO_ENV", R"((?:[^"\\]|\\.)+)")),
      .SystemdLocalSyncV2 = RegexpMustCompile(systemdPin("PELLMOR_IO_LOCAL_SYNC_V2", R"((?:[^"\\]|\\.)+)")),
      .SystemdBaseURL = RegexpMustCompile(systemdPin(baseURLKeys, R"((?:[^"\\]|\\.)+)")),
      .RegistryHomeLine = RegexpMustCompile(R"re((?m)^\s*home\s*=\s*"([^"]+)")re"),
      .GenerationDigest = RegexpMustCompile("^[0-9a-f]{64}$"),
      .SlugScheme = RegexpMustCompile("^https?://"),
      .SlugNonAlphanumeric = RegexpMustCompile("[^a-zA-Z0-9]+"),
  };
}

// The count must match the words: with too few, the spare slots would be empty views and match an
// empty first argument.
constexpr std::array<std::string_view, 11> kVersionGatedCommands = {
    "run", "docs", "sync", "ferlins", "messages", "secrets", "activity", "runtime", "sessions", "plugin", "listen"};

}  // namespace

base::Pattern RegexpMustCompile(std::string_view expr) { return base::MustCompile(expr); }

const CommandPatterns& Patterns() {
  // Initialisation of a local static is thread-safe: callers that arrive during the first call
  // wait for it to finish.
  static const CommandPatterns patterns = compile();
  return patterns;
}

bool CliVersionGatedCommand(const Args& args) {
  if (args.empty()) return false;
  // Exact, case-sensitive comparison with the first word only: {"--profile", "x", "run"} is not
  // gated.
  for (std::string_view w : kVersionGatedCommands) {
    if (w == args[0]) return true;
  }
  return false;
}

}  // namespace pellmor::cmd
