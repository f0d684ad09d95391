// A stand-in for npm and for the program that npm installs, for the tests
// of self-update. One program, three names:
//
//   node       run by `#!/usr/bin/env node` from the harness's `npm` launcher
//              (fake_npm.h): argv[1] is the launcher, the rest npm's arguments
//   npm        the same, called directly
//   pellmor*   a freshly installed copy of the program
//
// The child sees only the fixed minimal environment, so the scenario and the
// log live under $HOME/.fake-npm/:
//   log                  one block per run: "run <name>", "cwd <dir>",
//                        "argv <value>" per argument, "env <entry>" per
//                        variable, then "end"
//   exit                 "<code>\n<text>": print the text on stderr and
//                        exit with the code (npm only)
//   sleep                milliseconds to sleep before answering (npm only)
//   linger               start a child that ignores SIGTERM, keeps stdout
//                        open and sleeps; its pid goes to child.pid, the
//                        fake's own to npm.pid (npm only)
//   prefix               the global prefix (default $HOME/.fake-npm/global)
//   version              the version an install writes into package.json
//                        (default: the package argument's version after its last "@",
//                        else 1.0.0)
//   native               when present, an install also writes
//                        dist/pellmor-<os>-<arch>
//   bin-escape           the prefix's bin/pellmor links outside the package
//   pack.tgz             the archive `pack` copies into --pack-destination
//                        (its report names @pellmor-io/cli and the version
//                        file's version, else 1.0.0)
//   pellmor-<verb>.json  the fresh copy's answer to `bus health`, `bus
//                        install` and `daemon health` (verb: bus-health,
//                        bus-install, daemon-health); pellmor-<verb>.exit
//                        holds "<code>\n<text>" instead
//
// npm commands: `prefix -g`, `root -g`, `install -g [--prefer-online] SPEC`,
// `pack SPEC --pack-destination DIR --json` and `uninstall -g NAME` (removes
// the package from the global root, and for @pellmor-io/cli the prefix's
// bin/pellmor link).
//
// Plain POSIX only.
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/tools/fake_io.h"

extern char** environ;

namespace {

std::string stateDir() {
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.fake-npm";
}

std::string statePath(const std::string& name) { return stateDir() + "/" + name; }

bool readState(const std::string& name, std::string* out) { return fake_io::readFileInto(statePath(name), out); }

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

bool writeFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = fake_io::writeAll(fd, data);
  ::fchmod(fd, mode);
  ::close(fd);
  return ok;
}

void mkdirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
  }
}

bool copyFile(const std::string& from, const std::string& to) {
  std::string data;
  if (!fake_io::readFileInto(from, &data)) return false;
  ::unlink(to.c_str());
  return writeFile(to, data, 0755);
}

std::string selfExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

void logRun(const std::string& name, int argc, char** argv) {
  mkdirs(stateDir());
  std::string block = "run " + name + "\n";
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) != nullptr) block += std::string("cwd ") + cwd + "\n";
  for (int i = 0; i < argc; ++i) block += std::string("argv ") + argv[i] + "\n";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) block += std::string("env ") + *e + "\n";
  block += "end\n";
  int fd = ::open(statePath("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  fake_io::writeAll(fd, block);
  ::close(fd);
}

// "<code>\n<text>": the text on stderr, then the code.
bool exitFromFile(const std::string& name) {
  std::string text;
  if (!readState(name, &text)) return false;
  size_t nl = text.find('\n');
  int code = std::atoi(text.substr(0, nl).c_str());
  if (nl != std::string::npos) fake_io::writeAll(2, text.substr(nl + 1));
  std::fflush(nullptr);
  ::_exit(code);
}

void sleepMillis(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::string globalPrefix() {
  std::string p;
  if (readState("prefix", &p) && !trim(p).empty()) return trim(p);
  return stateDir() + "/global";
}

std::string globalRoot() { return globalPrefix() + "/lib/node_modules"; }

std::string platformName() {
#if defined(__APPLE__)
  std::string os = "darwin";
#else
  std::string os = "linux";
#endif
#if defined(__aarch64__)
  return os + "-arm64";
#else
  return os + "-amd64";
#endif
}

int npmInstall(const std::string& spec) {
  std::string version;
  if (readState("version", &version) && !trim(version).empty()) {
    version = trim(version);
  } else {
    size_t at = spec.rfind('@');
    version = at != std::string::npos && at > 0 ? spec.substr(at + 1) : "1.0.0";
  }
  const std::string pkg = globalRoot() + "/@pellmor-io/cli";
  mkdirs(pkg + "/bin");
  writeFile(pkg + "/package.json", "{\"name\":\"@pellmor-io/cli\",\"version\":\"" + version + "\"}\n", 0644);
  const std::string self = selfExe();
  if (!copyFile(self, pkg + "/bin/pellmor")) return 1;
  std::string unused;
  if (readState("native", &unused)) {
    mkdirs(pkg + "/dist");
    copyFile(self, pkg + "/dist/pellmor-" + platformName());
  }
  mkdirs(globalPrefix() + "/bin");
  const std::string link = globalPrefix() + "/bin/pellmor";
  ::unlink(link.c_str());
  if (readState("bin-escape", &unused)) {
    copyFile(self, stateDir() + "/outside-pellmor");
    if (::symlink((stateDir() + "/outside-pellmor").c_str(), link.c_str()) != 0) return 1;
  } else if (::symlink((pkg + "/bin/pellmor").c_str(), link.c_str()) != 0) {
    return 1;
  }
  std::printf("added 1 package\n");
  return 0;
}

int npmPack(const std::vector<std::string>& args) {
  std::string dest = ".";
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--pack-destination") dest = args[i + 1];
  }
  const std::string file = "pellmor-io-cli.tgz";
  if (!copyFile(statePath("pack.tgz"), dest + "/" + file)) {
    std::fprintf(stderr, "npm ERR! pack failed\n");
    return 1;
  }
  std::string version;
  if (!readState("version", &version) || trim(version).empty()) version = "1.0.0";
  std::printf("[{\"name\":\"@pellmor-io/cli\",\"version\":\"%s\",\"filename\":\"%s\"}]\n",
              trim(version).c_str(), file.c_str());
  return 0;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

int npmUninstall(const std::string& name) {
  const std::string pkg = globalRoot() + "/" + name;
  struct stat st;
  if (::lstat(pkg.c_str(), &st) != 0) {
    std::printf("up to date\n");
    return 0;
  }
  if (::nftw(pkg.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) != 0) {
    std::fprintf(stderr, "npm ERR! cannot remove %s\n", pkg.c_str());
    return 1;
  }
  if (name == "@pellmor-io/cli") ::unlink((globalPrefix() + "/bin/pellmor").c_str());
  std::printf("removed 1 package\n");
  return 0;
}

int runNpm(const std::vector<std::string>& args) {
  std::string text;
  if (readState("linger", &text)) {
    writeFile(statePath("npm.pid"), std::to_string(::getpid()) + "\n", 0600);
    pid_t child = ::fork();
    if (child == 0) {
      ::signal(SIGTERM, SIG_IGN);
      sleepMillis(600000);
      ::_exit(0);
    }
    writeFile(statePath("child.pid"), std::to_string(child) + "\n", 0600);
  }
  if (readState("sleep", &text)) sleepMillis(std::atol(text.c_str()));
  exitFromFile("exit");
  if (args.empty()) return 1;
  if (args[0] == "prefix") {
    std::printf("%s\n", globalPrefix().c_str());
    return 0;
  }
  if (args[0] == "root") {
    std::printf("%s\n", globalRoot().c_str());
    return 0;
  }
  if (args[0] == "install") return npmInstall(args.back());
  if (args[0] == "pack") return npmPack(args);
  if (args[0] == "uninstall") return npmUninstall(args.back());
  std::fprintf(stderr, "fake npm: unknown command %s\n", args[0].c_str());
  return 1;
}

int runPellmor(const std::vector<std::string>& args) {
  std::string verb;
  if (args.size() >= 2) verb = args[0] + "-" + args[1];
  exitFromFile("pellmor-" + verb + ".exit");
  std::string answer;
  if (readState("pellmor-" + verb + ".json", &answer)) {
    fake_io::writeAll(1, answer);
    return 0;
  }
  if (verb == "bus-health" || verb == "daemon-health") {
    std::printf("{\"ok\":true,\"version\":\"1.0.0\"}\n");
    return 0;
  }
  if (verb == "bus-install") {
    std::printf("{\"ok\":true}\n");
    return 0;
  }
  if (!args.empty() && args[0] == "version") {
    std::printf("1.0.0\n");
    return 0;
  }
  std::fprintf(stderr, "fake pellmor: unknown command %s\n", verb.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = argv[0];
  name = name.substr(name.rfind('/') + 1);
  logRun(name, argc, argv);
  std::vector<std::string> args;
  int first = 1;
  if (name == "node") first = 2;  // argv[1] is the npm launcher script
  for (int i = first; i < argc; ++i) args.emplace_back(argv[i]);
  if (name == "node" || name == "npm") return runNpm(args);
  return runPellmor(args);
}
