// The command package's compiled patterns and lookup tables.
//
// They are compiled once, on first use, so a command that needs none of them
// (`pellmor version`, help) starts without paying for them. A pattern that
// does not compile stops the program; the package's tests compile every one.
#pragma once

#include <string_view>

#include "cmd/pellmor/shell/args.h"
#include "internal/base/patterns.h"

namespace pellmor::cmd {

struct CommandPatterns {
  // Agent teams: setup-attempt ids, run ids and the redaction of failure
  // reasons in setup telemetry.
  base::Pattern SetupAttemptID;
  base::Pattern RedactEmail;
  base::Pattern RedactURL;
  base::Pattern RedactLongToken;
  base::Pattern RedactLibrarySyncKey;
  base::Pattern RedactAgentSecret;
  base::Pattern RedactSetupAttemptID;
  base::Pattern RunID;
  // Pairing: the account id inside a daemon token, device and user codes.
  base::Pattern DaemonToken;
  base::Pattern DeviceCode;
  base::Pattern UserCode;
  // The major and minor number of the tmux version.
  base::Pattern TmuxVersion;
  // Multiplexer pins in installed launchd and systemd definitions.
  base::Pattern LaunchdTmuxPin;
  base::Pattern LaunchdZelkPin;
  base::Pattern SystemdTmuxPin;
  base::Pattern SystemdZelkPin;
  // Ephemeral identities.
  base::Pattern EphemeralHandle;
  base::Pattern EphemeralAgentSecret;
  base::Pattern EphemeralSessionKey;
  // A secret's name.
  base::Pattern SecretName;
  // The supervisor's migration of legacy per-home services and registry homes.
  base::Pattern LaunchdHome;
  base::Pattern LaunchdEnv;
  base::Pattern LaunchdLocalSyncV2;
  base::Pattern LaunchdBaseURL;
  base::Pattern SystemdHome;
  base::Pattern SystemdEnv;
  base::Pattern SystemdLocalSyncV2;
  base::Pattern SystemdBaseURL;
  base::Pattern RegistryHomeLine;
  // Supervisor executable generation digests.
  base::Pattern GenerationDigest;
  // Deriving a Docker agent's slug.
  base::Pattern SlugScheme;
  base::Pattern SlugNonAlphanumeric;
};

const CommandPatterns& Patterns();

// Compiles a pattern that is part of the program; one that does not compile
// stops the program with the compiler's error.
base::Pattern RegexpMustCompile(std::string_view expr);

// Whether the first word is one of the commands the minimum-version gate
// applies to.
bool CliVersionGatedCommand(const Args& args);

}  // namespace pellmor::cmd
