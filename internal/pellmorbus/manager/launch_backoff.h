// The pause of a bot's automatic launches after one failed for a reason that
// does not go away by itself (its runtime program is missing or did not
// start): without it every ready-queue pass would start a tmux server, a
// login shell and a session record again, for ever. The first pause is
// short and each failure after it doubles it up to a ceiling. A profile
// reload, an owner's sessions.start, a launch that succeeds, and a change of
// what the runtime program's lookup finds end the pause. Kept in memory: a
// restarted daemon tries once more. `sessions status` shows the pauses.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/time.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/protocol/records.h"

namespace pellmorbus {

// `pellmor sessions start --bot <bot>` as a person types it for the home of
// paths: the owner's start, which tries a launch at once, pause or not.
std::string SessionsStartCommand(const Paths& paths, std::string_view bot);

}  // namespace pellmorbus

namespace pellmorbus::detail {

class LaunchBackoff {
 public:
  // The refusal that stands for a launch of the bot at now, or none when a
  // launch may go ahead; startNow is the command line that tries one now. A
  // program fingerprint other than the failure's ends the pause.
  std::optional<SocketError> Refusal(std::string_view profile, std::string_view bot, base::TimePoint now,
                                     std::string_view programFingerprint, std::string_view startNow);
  // A launch of program failed with error at now; the next automatic one
  // waits first (first, doubled with each failure in a row, at most
  // longest).
  void Failed(std::string_view profile, std::string_view bot, base::TimePoint now, std::string_view program,
              std::string_view programFingerprint, const SocketError& error, std::chrono::nanoseconds first,
              std::chrono::nanoseconds longest);
  // A bot whose last launch failed: how often in a row, the refusal, and
  // until when its automatic launches pause (now or earlier: the pause ran
  // out, and the next dispatch launches).
  struct Paused {
    std::string profile, bot;
    int failures = 0;
    base::TimePoint until{};
    SocketError error;
  };
  // Every such bot, in name order; one whose program's fingerprint (as
  // fingerprintOf finds it now) changed since is left out and its pause
  // ends, as at its next dispatch.
  std::vector<Paused> Pauses(const std::function<std::string(std::string_view program)>& fingerprintOf);
  // The bot's pause, or every bot's, ends.
  void Clear(std::string_view profile, std::string_view bot);
  void ClearAll();

 private:
  struct Pause {
    int failures = 0;
    base::TimePoint until{};
    std::string program, fingerprint;
    SocketError error;
  };
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Pause> pauses_;
};

}  // namespace pellmorbus::detail
