// The patterns package pellmorbus compiles once when the process starts and
// only reads afterwards (a pattern that fails to compile stops the process),
// and containsSecretValue, the one test for secret-looking values (with
// shownProgramLine, which applies it to another program's words).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/patterns.h"

namespace pellmorbus {

struct Patterns {
  base::Pattern capabilityTokenPattern;
  base::Pattern ephemeralHandlePattern;
  base::Pattern agentSecretPattern;
  base::Pattern messageIDPattern;
  base::Pattern eventIDPattern;
  base::Pattern opIDPattern;
  base::Pattern sessionIDPattern;
  base::Pattern generationIDPattern;
  base::Pattern botNamePattern;
  base::Pattern profileHandlePattern;
  base::Pattern docSlugPattern;
  base::Pattern uuidV4Pattern;
  base::Pattern uuidPattern;
  base::Pattern wakeSelectorPattern;
  base::Pattern notificationIDPattern;
  base::Pattern deliveryCursorPattern;
  base::Pattern claimIDPattern;
  base::Pattern ferlinsRunIDPattern;
  base::Pattern savedAccountNamePattern;
  base::Pattern slugSeparatorPattern;
  base::Pattern credentialIDPattern;
  base::Pattern socketRequestIDPattern;
  base::Pattern messageCursorPattern;
  base::Pattern credentialFingerprintPattern;
  base::Pattern listenSessionTokenPattern;
  base::Pattern refKeyPattern;
  base::Pattern commandNamePattern;
  base::Pattern shellVariableNamePattern;
  base::Pattern tmuxSessionNamePattern;
  base::Pattern secretFieldNamePattern;
  base::Pattern tmuxPaneTargetPattern;
  base::Pattern codexRolloutFilePattern;
  // Tried in this order by containsSecretValue.
  base::Pattern secretValuePatterns[3];
};

// The table, compiled on first use (the program's start-up calls it once, so
// a pattern that does not compile stops the program there).
const Patterns& BusPatterns();

namespace detail {
// True as soon as one of the secret-value patterns matches anywhere in text.
bool containsSecretValue(std::string_view text);
// A line another program wrote, fit for a refusal and the log: trimmed,
// bounded, quoted, and withheld when it looks like it holds a secret.
std::string shownProgramLine(std::string_view line);
}  // namespace detail

}  // namespace pellmorbus
