// A managed session written straight to a temporary home: its record file
// and its capability file, for tests of reading, verifying and authorizing.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/session/records.h"

namespace pellmorbus::testing {

inline SessionRecord ValidSessionRecord(const Paths& paths, std::string id = "sess_0123456789abcdefghij",
                                        std::string generation = "gen_0123456789abcdef") {
  SessionRecord r;
  r.SessionID = id;
  r.Host = "tmux";
  r.Profile = "alpha-one.beta-two";
  r.BotName = "alpha";
  r.ScopeType = "profile";
  r.ScopeID = r.Profile;
  r.FerlinsHome = paths.Home + "/ferlins";
  r.SessionName = "pellmor-alpha-0123456789ab";
  r.PaneTarget = "%3";
  r.Generation = generation;
  r.CapabilityFile = detail::sessionCapabilityPath(r.Profile, r.SessionID, r.Generation, paths);
  r.Runtime = "claude";
  r.RuntimeCommand = {"claude", "--dangerously-skip-permissions"};
  r.RuntimeLaunchMode = "shell";
  r.CreatedAt = "2026-03-04T05:06:07.000000000Z";
  r.State = "alive";
  return r;
}

// A registration of bot alpha of profile, scoped to the profile, with the
// id and generation ValidSessionRecord gives by default.
inline SessionRegistration AlphaSessionRegistration(std::string profile, std::string ferlinsHome,
                                                    std::string state = "starting") {
  SessionRegistration r;
  r.SessionID = "sess_0123456789abcdefghij";
  r.Generation = "gen_0123456789abcdef";
  r.Profile = std::move(profile);
  r.BotName = "alpha";
  r.ScopeType = "profile";
  r.ScopeID = r.Profile;
  r.FerlinsHome = std::move(ferlinsHome);
  r.State = std::move(state);
  return r;
}

inline std::string TestSessionCapability() {
  std::string cap(kCapabilityPrefix);
  cap.append("sessioncapability0123456789");
  return cap;
}

// Writes the record and its capability file (0600 in 0700 directories).
inline void WriteSession(const Paths& paths, const SessionRecord& r, const std::string& cap = TestSessionCapability()) {
  ASSERT_FALSE(WriteSessionRecord(paths, r));
  ASSERT_FALSE(WritePrivateFileAtomic(r.CapabilityFile, cap + "\n", 0600));
  // The capability file's directories are private like the rest of the home.
  for (std::string dir = base::filepath::Dir(r.CapabilityFile); dir.size() > paths.Capabilities.size();
       dir = base::filepath::Dir(dir)) {
    ASSERT_FALSE(base::Chmod(dir, 0700));
  }
}

inline SocketAuth SessionAuth(const SessionRecord& r, const std::string& cap = TestSessionCapability()) {
  SocketAuth a;
  a.Mode = "session";
  a.Capability = cap;
  a.Profile = r.Profile;
  a.SessionID = r.SessionID;
  a.SessionGeneration = r.Generation;
  return a;
}

}  // namespace pellmorbus::testing
