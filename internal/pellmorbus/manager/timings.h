// The waits of the session manager, kept together so that tests can shorten
// them (set before the daemon starts; restore after).
#pragma once

#include <chrono>

namespace pellmorbus {

struct SessionManagerTimings {
  // A started runtime has this long to show in its pane.
  std::chrono::nanoseconds startupGrace = std::chrono::seconds(60);
  // The launch's and the zelk relaunch's wait for the runtime.
  std::chrono::nanoseconds startupWait = std::chrono::seconds(60);
  // Between two looks at a pane while waiting for its runtime.
  std::chrono::nanoseconds pollInterval = std::chrono::milliseconds(50);
  // A runtime's session file written more recently than this is busy.
  std::chrono::nanoseconds sessionFileQuiet = std::chrono::milliseconds(1250);
  // A queue-head nudge that a busy zelk Claude session refused is tried
  // again once its transcript has been quiet; after each further refusal
  // the pause doubles (from sessionFileQuiet) up to the longest, and after
  // the retry window the message is left to the next send, settlement or
  // poller pass.
  std::chrono::nanoseconds busyNudgeRetryPauseLongest = std::chrono::seconds(30);
  std::chrono::nanoseconds busyNudgeRetryWindow = std::chrono::minutes(10);
  // A folder-trust screen is given this long to go away after its Enter,
  // looked at every folderTrustPoll.
  std::chrono::nanoseconds folderTrustWait = std::chrono::seconds(6);
  std::chrono::nanoseconds folderTrustPoll = std::chrono::milliseconds(150);
  // Between the blind Enters before typing on hosts without a pane view.
  std::chrono::nanoseconds blindEnterPause = std::chrono::milliseconds(300);
  // The wait for a zelk runtime's ready marker.
  std::chrono::nanoseconds readyMarkerWait = std::chrono::seconds(5);
  // The proof of a submission (transcript growth, Codex rollout), polled.
  std::chrono::nanoseconds submissionProofWait = std::chrono::seconds(5);
  std::chrono::nanoseconds submissionProofPoll = std::chrono::milliseconds(100);
  // After a launch whose runtime program is missing or did not start, the
  // bot's automatic launches pause this long, doubled with each failure in
  // a row up to the longest pause (launch_backoff.h).
  std::chrono::nanoseconds launchBackoffFirst = std::chrono::seconds(30);
  std::chrono::nanoseconds launchBackoffLongest = std::chrono::minutes(10);
};

// The package's values (the defaults above unless a test changed them).
SessionManagerTimings& sessionManagerTimings();

}  // namespace pellmorbus
