// The npm of a test (tools/fake_npm.cpp): in the test's HOME, an `npm`
// launcher that starts `#!/usr/bin/env node` and the fake as `node` beside
// it, in $HOME/.local/bin (a known npm root). The scenario files and the log
// live in $HOME/.fake-npm/.
#pragma once

#include <string>
#include <vector>

namespace pellmorbus::testing {

// One run of the fake, as it logged it.
struct FakeNpmRun {
  std::string name;  // "node" (npm through its launcher), "npm" or "pellmor..."
  std::string cwd;
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

class FakeNpm {
 public:
  // Writes the launcher and node into <home>/.local/bin. Returns "" or why
  // it failed.
  std::string Install(const std::string& home);
  // PATH with the launcher folder first; fails (returning why in *why) when
  // `npm` by name would still resolve outside the test's home.
  std::string PathWithFakeFirst(const std::string& currentPath, std::string* why) const;

  const std::string& BinDir() const { return bin_; }
  std::string Npm() const { return bin_ + "/npm"; }
  std::string Node() const { return bin_ + "/node"; }
  std::string StateDir() const { return home_ + "/.fake-npm"; }
  // Writes a scenario file of $HOME/.fake-npm.
  void Set(const std::string& name, const std::string& content) const;
  void Clear(const std::string& name) const;
  std::vector<FakeNpmRun> Runs() const;
  // The pid in $HOME/.fake-npm/<name> (npm.pid, child.pid), or -1.
  int PidFile(const std::string& name) const;

 private:
  std::string home_, bin_;
};

}  // namespace pellmorbus::testing
