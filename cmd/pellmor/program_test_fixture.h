// A throw-away home for this build's pellmor program, run as child
// processes (daemon_process.h).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/dir.h"
#include "internal/base/sys.h"
#include "internal/testing/daemon_process.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {

class PellmorProgramTest : public pellmorbus::testing::ProgramHomeTest {
 protected:
  PellmorProgramTest() : ProgramHomeTest(PELLMOR_BINARY) {}

  // Every path below root; a folder is listed and entered (one this user
  // cannot read is listed only).
  static std::set<std::string> PathsBelow(const std::string& root) {
    std::set<std::string> out;
    addPathsBelow(root, out);
    return out;
  }

  // Fails unless the command exits 1 with message on its standard error.
  void ExpectFailure(const std::vector<std::string>& args, const std::string& message,
                     const std::map<std::string, std::string>& env = {}) {
    pellmorbus::testing::ProgramOutcome o = Run(args, env);
    EXPECT_EQ(o.code, 1) << ::testing::PrintToString(args) << o.err;
    EXPECT_NE(o.err.find(message), std::string::npos) << ::testing::PrintToString(args) << "\n" << o.err;
  }

 private:
  static void addPathsBelow(const std::string& root, std::set<std::string>& out) {
    auto entries = base::ReadDir(root);
    if (!entries) return;
    for (const base::DirEntry& e : *entries) {
      const std::string path = root + "/" + e.name;
      out.insert(path);
      auto st = base::Lstat(path);
      if (st && st->IsDir()) addPathsBelow(path, out);
    }
  }
};

}  // namespace pellmor::cmd
