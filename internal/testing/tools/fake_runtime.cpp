// A stand-in for an agent runtime (claude, codex) in tests, installed under
// the runtime's own name by WriteFakeRuntime (fake_runtime.h explains what it
// logs and which settings it reads). A compiled program rather than a script,
// so that tmux reports the runtime's name as the pane's foreground command.
//
// Plain POSIX only: it must start fast and depend on nothing of ours.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/tools/fake_io.h"

extern char** environ;

namespace fake_codex {
int Main(int argc, char** argv);    // fake_codex.cpp
int Plugin(int argc, char** argv);  // fake_codex.cpp
}

namespace {

std::string getenvOr(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

using fake_io::writeAll;

void appendFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  writeAll(fd, data);
  ::close(fd);
}

// The whole file, or "" when it cannot be read.
std::string readFile(const std::string& path) {
  std::string out;
  fake_io::readFileInto(path, &out);
  return out;
}

// Control characters, backslashes and non-ASCII bytes written as escapes, so
// one logged value is one line.
std::string escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Values that must never be logged: anything that looks like a token.
bool secretName(std::string_view name) {
  return name.find("TOKEN") != std::string_view::npos || name.find("SECRET") != std::string_view::npos ||
         name.find("PASSWORD") != std::string_view::npos || name == "PELLMOR_IO_CAPABILITY";
}

bool loggedVariable(std::string_view name) {
  static constexpr std::string_view kColour[] = {"TERM", "COLORTERM", "FORCE_COLOR", "CLICOLOR_FORCE", "NO_COLOR",
                                                  "FERLINS_HOME", "PATH", "HOME", "SHELL"};
  if (secretName(name)) return false;
  if (name.starts_with("PELLMOR_IO_")) return true;
  return std::find(std::begin(kColour), std::end(kColour), name) != std::end(kColour);
}

std::vector<std::string> sortedEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  std::sort(env.begin(), env.end());
  return env;
}

// ---- the record mode of the older tests (FAKE_RUNTIME_RECORD) ----

int recordMode(int argc, char** argv, const std::string& record) {
  std::string out;
  for (int i = 1; i < argc; ++i) out += "arg=" + std::string(argv[i]) + "\n";
  for (const std::string& kv : sortedEnviron()) {
    if (kv.starts_with("PELLMOR_IO_")) out += kv + "\n";
  }
  int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    writeAll(fd, out);
    ::close(fd);
  }
  std::string probe = getenvOr("FAKE_RUNTIME_PROBE");
  if (!probe.empty()) {
    // The probe's words, split at blanks like the shell would.
    std::vector<std::string> words;
    size_t i = 0;
    while (i < probe.size()) {
      size_t j = probe.find(' ', i);
      if (j == std::string::npos) j = probe.size();
      if (j > i) words.push_back(probe.substr(i, j - i));
      i = j + 1;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      int pfd = ::open((record + ".probe").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (pfd >= 0) {
        ::dup2(pfd, 1);
        ::dup2(pfd, 2);
      }
      std::vector<char*> args;
      for (auto& w : words) args.push_back(w.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
  }
  return std::atoi(getenvOr("FAKE_RUNTIME_EXIT", "0").c_str());
}

// ---- the pane mode ----

struct Settings {
  std::string mode = "normal";  // normal, exit, no-read, trust, child, shell
  int exitCode = 0;
  std::string say;  // mode "exit": a line written to standard error first
  std::string child = "sleep";  // the foreground child of mode "child"
  // The conversation file: "write" (from the start, a line per submission),
  // "later" (no file until the first submission), "keep" (also a line every
  // 50 ms, submitted or not) or "never".
  std::string transcript = "write";
  // The agent's part: with pellmor=<path of the built program> and
  // agent=complete|ack|release, a managed nudge line makes it run
  // `pellmor messages receive <id>` and then settle the message, with the
  // environment the pane gave it.
  std::string pellmor;
  std::string agent;
  // agent_retry=<seconds>: the agent runs a command that failed again,
  // every half second, until it succeeds or that long has passed since its
  // first try (0: each command once).
  int agentRetrySeconds = 0;
};

void applySettings(const std::string& text, Settings& s) {
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(i, nl - i);
    i = nl + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "mode") s.mode = value;
    if (key == "exit_code") s.exitCode = std::atoi(value.c_str());
    if (key == "say") s.say = value;
    if (key == "child") s.child = value;
    if (key == "transcript") s.transcript = value;
    if (key == "pellmor") s.pellmor = value;
    if (key == "agent") s.agent = value;
    if (key == "agent_retry") s.agentRetrySeconds = std::atoi(value.c_str());
  }
}

// The session id when it is a plain identifier, else "pid-<pid>".
std::string logKey() {
  std::string id = getenvOr("PELLMOR_IO_SESSION_ID");
  bool plain = !id.empty() && id.size() <= 80 && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
  return plain ? id : "pid-" + std::to_string(::getpid());
}

class Log {
 public:
  explicit Log(std::string path) : path_(std::move(path)) {}
  void Line(const std::string& text) { appendFile(path_, text + "\n"); }

 private:
  std::string path_;
};

termios savedTermios;
bool rawOn = false;

void restoreTerminal() {
  if (rawOn) ::tcsetattr(0, TCSANOW, &savedTermios);
  rawOn = false;
}

void rawTerminal() {
  if (!::isatty(0) || ::tcgetattr(0, &savedTermios) != 0) return;
  termios raw = savedTermios;
  ::cfmakeraw(&raw);
  // Keep output processing so that "\n" still moves to a new line start.
  raw.c_oflag |= OPOST | ONLCR;
  if (::tcsetattr(0, TCSANOW, &raw) == 0) {
    rawOn = true;
    std::atexit(restoreTerminal);
  }
}

void out(std::string_view text) { writeAll(1, text); }

// Reads one byte; false at the end of input.
bool readByte(char& c) {
  for (;;) {
    ssize_t n = ::read(0, &c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// The folder-trust screen: stays until Enter.
void trustScreen(Log& log) {
  out("\x1b[2J\x1b[H");
  out("Do you trust the files in this folder?\n\n");
  out(" > 1. Yes, I trust this folder\n");
  out("   2. No, exit\n\n");
  out("Enter to confirm\n");
  char c;
  while (readByte(c)) {
    if (c == '\r' || c == '\n') break;
  }
  log.Line("trust accepted");
  out("\x1b[2J\x1b[H");
}

// ---- the conversation file ----
//
// Claude Code: $HOME/.claude/projects/<cwd with "/", "." and " " as "-">/
// <id>.jsonl, the id from --session-id or --resume (none: no file), one
// line per submission. Codex: $HOME/.codex/sessions/YYYY/MM/DD/
// rollout-<local time>-<id>.jsonl, the id from `resume <id>` or a fresh
// one, a session_meta header with the id and cwd, then an event_msg
// user_message per submission.

std::string jsonString(std::string_view v) {
  std::string out = "\"";
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

void mkdirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0700);
  }
}

std::string argAfter(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (flag == argv[i]) return argv[i + 1];
  }
  return "";
}

std::string freshUUID() {
  unsigned char b[16] = {};
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)!::read(fd, b, sizeof b);
    ::close(fd);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

class Conversation {
 public:
  Conversation(int argc, char** argv, const std::string& name, const std::string& home, const std::string& cwd,
               const std::string& mode)
      : mode_(mode), codex_(name == "codex") {
    if (mode_ == "never" || home.empty()) return;
    if (codex_) {
      std::string id = argAfter(argc, argv, "resume");
      if (id.empty()) id = freshUUID();
      time_t now = ::time(nullptr);
      tm local{};
      ::localtime_r(&now, &local);
      char day[16], stamp[32];
      ::strftime(day, sizeof day, "%Y/%m/%d", &local);
      ::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &local);
      std::string dir = home + "/.codex/sessions/" + day;
      path_ = dir + "/rollout-" + stamp + "-" + id + ".jsonl";
      mkdirs(dir);
      header_ = "{\"type\":\"session_meta\",\"payload\":{\"id\":" + jsonString(id) + ",\"cwd\":" + jsonString(cwd) + "}}";
    } else {
      std::string id = argAfter(argc, argv, "--session-id");
      if (id.empty()) id = argAfter(argc, argv, "--resume");
      if (id.empty() || id.find('/') != std::string::npos) return;
      std::string key = cwd;
      for (char& c : key) {
        if (c == '/' || c == '.' || c == ' ') c = '-';
      }
      std::string dir = home + "/.claude/projects/" + key;
      path_ = dir + "/" + id + ".jsonl";
      mkdirs(dir);
      header_ = "{\"type\":\"summary\",\"summary\":\"fake session\"}";
    }
    if (mode_ != "later") Start();
    if (mode_ == "keep") KeepWriting();
  }

  void Submitted(const std::string& prompt) {
    if (path_.empty()) return;
    Start();
    if (codex_) {
      appendFile(path_, "{\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":" +
                            jsonString(prompt) + "}}\n");
    } else {
      appendFile(path_, "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":" + jsonString(prompt) +
                            "}}\n");
    }
  }

 private:
  void Start() {
    if (started_ || path_.empty()) return;
    started_ = true;
    appendFile(path_, header_ + "\n");
  }
  // A child of ours appends a line every 50 ms until we are gone.
  void KeepWriting() {
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid != 0) return;
    for (int fd = 0; fd < 3; ++fd) ::close(fd);
    while (::getppid() == parent) {
      appendFile(path_, "{\"type\":\"progress\"}\n");
      ::usleep(50 * 1000);
    }
    ::_exit(0);
  }

  std::string mode_, path_, header_;
  bool codex_ = false, started_ = false;
};

// Runs the program with its output discarded; its exit status (128 + the
// signal when one ended it).
int runQuiet(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int fd = ::open("/dev/null", O_RDWR);
    if (fd >= 0) {
      ::dup2(fd, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the command as the agent does: once, or again after each failure
// until it succeeds or the retry time is used up.
int runAsAgent(const Settings& s, const std::vector<std::string>& args) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(s.agentRetrySeconds);
  for (;;) {
    int rc = runQuiet(args);
    if (rc == 0 || std::chrono::steady_clock::now() >= until) return rc;
    ::usleep(500 * 1000);
  }
}

// A managed nudge line: receive the message, then settle it as set.
void actAsAgent(Log& log, const Settings& s, const std::string& prompt) {
  static constexpr std::string_view kReceive = "run pellmor messages receive ";
  if (s.pellmor.empty() || s.agent.empty() || !prompt.starts_with("# pellmor message for ")) return;
  size_t at = prompt.find(kReceive);
  if (at == std::string::npos) return;
  std::string id = prompt.substr(at + kReceive.size());
  id = id.substr(0, id.find_first_of(". "));
  int rc = runAsAgent(s, {s.pellmor, "messages", "receive", id});
  log.Line("agent receive " + id + " exit=" + std::to_string(rc));
  if (rc != 0) return;
  std::vector<std::string> settle = {s.pellmor, "messages", s.agent, id};
  if (s.agent == "complete") settle = {s.pellmor, "activity", "complete", id};
  rc = runAsAgent(s, settle);
  log.Line("agent " + s.agent + " " + id + " exit=" + std::to_string(rc));
}

// The input loop: typed keys and bracketed pastes gather into one prompt,
// and CR submits it.
int inputLoop(Log& log, Conversation& conversation, const Settings& settings) {
  static constexpr std::string_view kPasteStart = "\x1b[200~";
  static constexpr std::string_view kPasteEnd = "\x1b[201~";
  std::string pending;       // bytes that may start an escape sequence
  std::string prompt;        // what has been typed since the last submit
  bool inPaste = false;
  bool sawKeys = false, sawPaste = false;
  std::string pasteText;
  char c;
  while (readByte(c)) {
    pending.push_back(c);
    // Collect an escape sequence whole before judging it.
    std::string_view want = inPaste ? kPasteEnd : kPasteStart;
    if (pending[0] == '\x1b') {
      if (want.starts_with(pending) && pending.size() < want.size()) continue;
      if (pending == want) {
        pending.clear();
        if (inPaste) {
          inPaste = false;
          prompt += pasteText;
          pasteText.clear();
          sawPaste = true;
        } else {
          inPaste = true;
        }
        continue;
      }
    }
    for (char b : pending) {
      if (inPaste) {
        pasteText.push_back(b);
        out(std::string_view(&b, 1));
      } else if (b == '\r') {
        std::string kind = sawKeys && sawPaste ? "mixed" : sawPaste ? "paste" : "keys";
        log.Line("submit " + kind + " " + escape(prompt));
        conversation.Submitted(prompt);
        actAsAgent(log, settings, prompt);
        out("\n[received " + std::to_string(prompt.size()) + " bytes]\n> ");
        prompt.clear();
        sawKeys = sawPaste = false;
      } else if (b == 0x03) {  // ^C in raw mode
        log.Line("interrupted");
        return 130;
      } else {
        prompt.push_back(b);
        sawKeys = true;
        out(std::string_view(&b, 1));
      }
    }
    pending.clear();
  }
  log.Line("input closed");
  return 0;
}

int childMode(Log& log, const Settings& s) {
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::setpgid(0, 0);
    ::signal(SIGTTOU, SIG_IGN);
    if (::isatty(0)) ::tcsetpgrp(0, ::getpgrp());
    ::signal(SIGTTOU, SIG_DFL);
    std::string prog = s.child;
    char* args[] = {prog.data(), const_cast<char*>("100000"), nullptr};
    ::execvp(prog.c_str(), args);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  log.Line("child pid=" + std::to_string(pid));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

int paneMode(int argc, char** argv, const std::string& name) {
  std::string home = getenvOr("HOME");
  if (home.empty()) return 70;
  std::string dir = home + "/.fake-runtime";
  ::mkdir(dir.c_str(), 0700);
  Settings s;
  applySettings(readFile(dir + "/settings"), s);
  applySettings(readFile(dir + "/" + name + ".settings"), s);
  std::string key = logKey();
  applySettings(readFile(dir + "/" + key + ".settings"), s);

  Log log(dir + "/" + key + ".log");
  log.Line("start pid=" + std::to_string(::getpid()) + " name=" + name + " mode=" + s.mode);
  for (int i = 1; i < argc; ++i) log.Line("arg " + escape(argv[i]));
  char cwd[4096];
  log.Line(std::string("cwd ") + (::getcwd(cwd, sizeof cwd) ? escape(cwd) : std::string("?")));
  for (const std::string& kv : sortedEnviron()) {
    std::string varName = kv.substr(0, kv.find('='));
    if (loggedVariable(varName)) log.Line("env " + escape(kv));
  }

  if (s.mode == "exit") {
    if (!s.say.empty()) writeAll(2, s.say + "\n");
    log.Line("exit " + std::to_string(s.exitCode));
    return s.exitCode;
  }
  if (s.mode == "shell") {
    log.Line("exec /bin/sh");
    char* args[] = {const_cast<char*>("sh"), nullptr};
    ::execv("/bin/sh", args);
    return 127;
  }
  if (s.mode == "child") return childMode(log, s);

  rawTerminal();
  if (s.mode == "trust") trustScreen(log);
  out("fake " + name + " ready\n> ");
  if (s.mode == "no-read") {
    // Ready, but nothing typed is ever read.
    out("\x1b[?2004h");
    log.Line("ready");
    for (;;) ::pause();
  }
  // The conversation (and its transcript) exists before the prompt says so.
  Conversation conversation(argc, argv, name, home, ::getcwd(cwd, sizeof cwd) ? cwd : "", s.transcript);
  out("\x1b[?2004h");
  log.Line("ready");
  int code = inputLoop(log, conversation, s);
  out("\x1b[?2004l");
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = argv[0] ? std::string(argv[0]) : "runtime";
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (name == "codex" && argc > 1 && std::string_view(argv[1]) == "app-server") return fake_codex::Main(argc, argv);
  if (name == "codex" && argc > 1 && std::string_view(argv[1]) == "plugin") return fake_codex::Plugin(argc, argv);
  std::string record = getenvOr("FAKE_RUNTIME_RECORD");
  if (!record.empty()) return recordMode(argc, argv, record);
  return paneMode(argc, argv, name);
}
