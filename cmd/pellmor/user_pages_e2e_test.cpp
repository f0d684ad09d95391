// README.md and the user pages (docs/*.md) as a user reads them, checked
// against the real program.
//
// The README's tour as a new user follows it: the test reads the tour's
// lines from README.md and runs them in order in a fresh user home. First
// the lines that set up the road on loopback, each as a shell runs it from
// the top of a source tree whose build/ is this build: the fake service's
// own line (the program started as written, `--browser` playing the person
// in the browser, its first line the base URL that stands for
// `http://127.0.0.1:<port>` in the others), then the exports (kept for
// every later line) and the stand-in agent's copy. Then every indented
// `pellmor` line of its "A short tour" section, as the real program; the
// test plays only the user's systemd (the program is the copy whose
// systemctl is the test's stand-in, so `bus install` starts the daemon as a
// service would, with none of the shell's variables but those the unit
// pins). Each line must exit 0, or with the status its comment states
// ("exits N"), and every `~/...` path its comment names must exist once it
// has run. Every `<home>/...` path the pages name, and every place below the
// home they name by its path (`bus/history.sqlite`), must then be in the
// home the tour made, but for those only a later step makes.
//
// Every `pellmor ...` command the pages name, in code blocks and in inline
// code, is the program's own: its command words answer `--help` with help
// (never "unknown ... command"), and every flag it shows is one that help
// lists.
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/program_test_fixture.h"
#include "internal/base/exec.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/manager/runtime_command_names.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_systemctl.h"
#include "internal/testing/fake_user_manager.h"
#include "internal/testing/program.h"
#include "internal/testing/source_path.h"
#include "internal/testing/unprivileged.h"
#include "internal/testing/wait.h"
#include "pellmor_systemctl_fixture.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::ProgramOutcome;

// One line of the tour: the command as printed, its words, and its comment.
struct TourLine {
  std::string text;
  std::vector<std::string> words;  // after "pellmor"
  std::string comment;
};

// Shell words of a command line, a leading "~/" the user's home folder.
std::vector<std::string> ShellWords(const std::string& line, const std::string& home) {
  std::vector<std::string> words = pellmorbus::detail::splitShellFields(line);
  for (std::string& w : words) {
    if (w == "~" || w.starts_with("~/")) w = home + w.substr(1);
  }
  return words;
}

// The README and every user page, each with its text.
std::vector<std::pair<std::string, std::string>> UserPages() {
  std::vector<std::pair<std::string, std::string>> pages;
  const auto root = pellmorbus::testing::SourcePath("README.md", __FILE__, "../../README.md").parent_path();
  pages.emplace_back("README.md", pellmorbus::testing::ReadFileOrEmpty((root / "README.md").string()));
  auto entries = base::ReadDir((root / "docs").string());
  EXPECT_TRUE(entries) << (root / "docs").string();
  if (!entries) return pages;
  for (const base::DirEntry& e : *entries) {
    if (!e.name.ends_with(".md")) continue;
    pages.emplace_back("docs/" + e.name, pellmorbus::testing::ReadFileOrEmpty((root / "docs" / e.name).string()));
  }
  return pages;
}

// The README's text from heading to the next place that begins with next
// (to its end when there is none); "" without the heading.
std::string ReadmePart(const std::string& readme, std::string_view heading, std::string_view next) {
  const size_t start = readme.find(heading);
  if (start == std::string::npos) return "";
  const size_t end = readme.find(next, start + 1);
  return readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// An indented line, trimmed, split from its comment (" # ...").
std::pair<std::string, std::string> CommandAndComment(std::string_view line) {
  std::string text(base::TrimSpace(line));
  const size_t hash = text.find(" # ");
  if (hash == std::string::npos) return {text, ""};
  return {std::string(base::TrimSpace(text.substr(0, hash))), std::string(base::TrimSpace(text.substr(hash + 3)))};
}

// The tour's lines: the section "## A short tour" of the README, its
// indented lines that begin with "pellmor ", each split from its comment.
std::vector<TourLine> ReadTour(const std::string& readme, const std::string& home) {
  std::vector<TourLine> tour;
  std::istringstream section(ReadmePart(readme, "\n## A short tour\n", "\n## "));
  for (std::string line; std::getline(section, line);) {
    if (!line.starts_with("    pellmor ")) continue;
    TourLine t;
    t.text = std::string(base::TrimSpace(line));
    std::string command;
    std::tie(command, t.comment) = CommandAndComment(line);
    t.words = ShellWords(command, home);
    t.words.erase(t.words.begin());
    tour.push_back(std::move(t));
  }
  return tour;
}

// The lines of the tour's "On loopback" part: its indented lines, each
// without its comment.
std::vector<std::string> ReadLoopbackSetup(const std::string& readme) {
  std::vector<std::string> lines;
  std::istringstream part(ReadmePart(readme, "\n### On loopback", "\n#"));
  for (std::string line; std::getline(part, line);) {
    if (line.starts_with("    ")) lines.push_back(CommandAndComment(line).first);
  }
  return lines;
}

// The status a line's comment states ("exits 2 while ..."), 0 without one.
int ExpectedExit(const std::string& comment) {
  std::smatch m;
  if (std::regex_search(comment, m, std::regex(R"(\bexits (\d+)\b)"))) return std::stoi(m[1]);
  return 0;
}

// The `~/...` paths a comment names.
std::vector<std::string> NamedPaths(const std::string& comment) {
  std::vector<std::string> out;
  std::regex path(R"(~/[^,;) ]+(?: [A-Z][a-z]+)*)");
  for (std::sregex_iterator it(comment.begin(), comment.end(), path), end; it != end; ++it) out.push_back(it->str());
  return out;
}

class ReadmeTourProgramTest : public PellmorProgramTest {
 protected:
  void SetUp() override {
    PellmorProgramTest::SetUp();
    if (HasFatalFailure()) return;
    // A user without saved accounts; the README's lines set the rest.
    UseSavedAccounts("");
    UnsetEnv("PELLMOR_IO_BASE_URL");
    UnsetEnv("XDG_RUNTIME_DIR");
    // The guard against a real agent and the terminal type of the panes;
    // the stand-in claude and the login shell's PATH to it are the
    // README's to put in place, in a HOME without shell profiles.
    ASSERT_EQ(runtimes_.Install(P("user"), home_), "");
    ASSERT_EQ(::unlink((runtimes_.BinDir() + "/claude").c_str()), 0);
    for (const char* f : {"user/.profile", "user/.bashrc"}) ASSERT_EQ(::unlink(P(f).c_str()), 0);
    // The source tree the README's lines run from: its build/ is this build.
    const std::string build = base::filepath::Dir(base::filepath::Dir(base::filepath::Dir(PELLMOR_BINARY)));
    ASSERT_FALSE(base::MkdirAll(P("src"), 0700));
    ASSERT_EQ(::symlink(build.c_str(), P("src/build").c_str()), 0);
    manager_.emplace(P("user/.config/systemd/user"),
                     std::vector<std::string>{"HOME=" + P("user"), "PATH=/usr/bin:/bin",
                                              "XDG_CONFIG_HOME=" + P("user/.config"),
                                              "XDG_CACHE_HOME=" + P("user/.cache")});
    relay_.emplace(*manager_, P("user"));
    ASSERT_EQ(relay_->Failure(), "");
  }
  void TearDown() override {
    relay_.reset();
    manager_.reset();
    runtimes_.KillTmuxServers();
    PellmorProgramTest::TearDown();
  }

  // One line as a shell runs it in the source tree; with keepEnv, the
  // variables it leaves set become this process's (those of every later
  // line).
  void Shell(const std::string& line, bool keepEnv) {
    base::Command sh;
    sh.argv = {"/bin/sh", "-c", keepEnv ? line + " && env -0" : line};
    sh.dir = P("src");
    sh.stdout_mode = base::Stdio::Capture();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    base::CommandResult r = base::RunCommand(ctx, sh);
    cancel();
    ASSERT_TRUE(r.ok()) << line << "\n" << r.stdout_data << r.stderr_data;
    if (!keepEnv) return;
    for (std::string_view entry : base::SplitString(r.stdout_data, '\0')) {
      const size_t eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string name(entry.substr(0, eq)), value(entry.substr(eq + 1));
      if (base::Getenv(name) != value) SetEnv(name, value);
    }
  }
  // The fake service's line, started as written in a terminal of its own;
  // the base URL it prints first.
  std::string StartFakeService(const std::string& line) {
    pid_t pid = pellmorbus::testing::SpawnProgram(
        "/bin/sh", {"-c", "cd " + base::ShellQuote(P("src")) + " && exec " + line}, {}, P("fake.out"), P("fake.err"));
    EXPECT_GT(pid, 0) << line;
    if (pid <= 0) return "";
    children_.push_back(pid);
    std::string url;
    EXPECT_TRUE(pellmorbus::testing::WaitUntil([&] {
      const std::string out = pellmorbus::testing::ReadFileOrEmpty(P("fake.out"));
      const size_t nl = out.find('\n');
      if (nl == std::string::npos) return false;
      url = out.substr(0, nl);
      return true;
    })) << line << "\n" << pellmorbus::testing::ReadFileOrEmpty(P("fake.err"));
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    return url;
  }

  pellmorbus::testing::RuntimeHome runtimes_;
  std::optional<pellmorbus::testing::FakeUserManager> manager_;
  std::optional<pellmorbus::testing::FakeSystemctlRelay> relay_;
};

TEST_F(ReadmeTourProgramTest, EveryLineRunsAsTheReadmeSays) {
  const std::string readme = pellmorbus::testing::ReadFileOrEmpty(
      pellmorbus::testing::SourcePath("README.md", __FILE__, "../../README.md").string());
  std::vector<TourLine> tour = ReadTour(readme, P("user"));
  ASSERT_GE(tour.size(), 10u) << "the README's tour was not found";

  // The road on loopback, as the README sets it up.
  std::vector<std::string> setup = ReadLoopbackSetup(readme);
  ASSERT_GE(setup.size(), 3u) << "the README's loopback lines were not found";
  ASSERT_NE(setup[0].find("pellmor-fake-service "), std::string::npos) << setup[0];
  const std::string url = StartFakeService(setup[0]);
  ASSERT_FALSE(url.empty());
  for (size_t i = 1; i < setup.size(); ++i) {
    std::string line = setup[i];
    for (size_t at; (at = line.find("http://127.0.0.1:<port>")) != std::string::npos;) line.replace(at, 23, url);
    ASSERT_NO_FATAL_FAILURE(Shell(line, line.starts_with("export ")));
  }
  EXPECT_EQ(base::Getenv("PELLMOR_IO_BASE_URL"), url);

  // The folder of Markdown the tour imports.
  ASSERT_FALSE(base::MkdirAll(P("user/vault/projects"), 0700));
  Put("user/vault/Welcome.md", "# Welcome\n");
  Put("user/vault/projects/Plan.md", "# Plan\n");

  std::string lastID;
  for (TourLine& line : tour) {
    SCOPED_TRACE(line.text);
    for (std::string& w : line.words) {
      if (w == "msg_…") w = lastID;
    }
    ProgramOutcome o = RunAs(PELLMOR_SYSTEMCTL_FIXTURE_BINARY, line.words);
    EXPECT_EQ(o.code, ExpectedExit(line.comment)) << o.out << o.err;
    std::smatch id;
    if (std::regex_search(o.out, id, std::regex(R"(msg_[A-Za-z0-9_-]+)"))) lastID = id.str();
    // A service starts its daemon after the install returns, as systemd
    // does: the next step comes once the daemon answers, as a person would
    // see it.
    if (line.comment.find("started") != std::string::npos) {
      EXPECT_TRUE(pellmorbus::testing::WaitUntil([&] { return pellmorbus::testing::DaemonAnswersHealth(socket_); }))
          << pellmorbus::testing::ReadFileOrEmpty(home_ + "/logs/pellmord.err.log");
    }
    for (const std::string& path : NamedPaths(line.comment)) {
      EXPECT_TRUE(Exists("user" + path.substr(1))) << path << " is not there";
    }
  }

  // What the tour says a `bus pair` after `login` answers.
  if (std::regex_search(readme, std::regex(R"(`pellmor bus pair` would answer\s+"already paired")"))) {
    ProgramOutcome pair = RunAs(PELLMOR_SYSTEMCTL_FIXTURE_BINARY, {"bus", "pair"});
    EXPECT_EQ(pair.code, 0) << pair.out << pair.err;
    EXPECT_NE(base::ToLowerASCII(pair.out).find("already paired"), std::string::npos) << pair.out << pair.err;
  } else {
    ADD_FAILURE() << "the tour no longer says what bus pair answers after login";
  }

  // The account home the user pages describe is the one the tour made:
  // every `<home>/...` path they name is there, but for those only another
  // command makes (a name cut short by a placeholder is matched by prefix).
  const std::map<std::string, std::string> madeElsewhere = {{".secrets", "secrets add"},
                                                            {"ephemeral", "ephemeral ensure"},
                                                            {"runtime/versions", "the supervisor"},
                                                            {"runtime/cli/versions", "runtime slot enable"}};
  static const std::regex named(R"(<home>/([A-Za-z0-9._/-]*[A-Za-z0-9._-])/?(<)?)");
  for (const auto& [name, page] : UserPages()) {
    for (std::sregex_iterator it(page.begin(), page.end(), named), end; it != end; ++it) {
      const std::string rel = (*it)[1];
      if (madeElsewhere.count(rel)) continue;
      if ((*it)[2].matched) {
        const std::string dir = base::filepath::Dir(rel), prefix = base::filepath::Base(rel);
        std::vector<std::string> names = List("user/.pellmor-io/" + dir);
        EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); }))
            << name << " names <home>/" << rel << "…, which the tour's home does not hold";
        continue;
      }
      EXPECT_TRUE(Exists("user/.pellmor-io/" + rel)) << name << " names <home>/" << rel << ", which the tour's home does not hold";
    }
  }

  // So is every place in the home a page names in inline code by its path
  // below the home (`bus/history.sqlite`, `<bus>/runtime-logs/…`,
  // `daemon.lock`): a path cut short by a placeholder must lead to an entry
  // of that folder whose name begins so (or, cut at a folder, to the folder).
  const std::map<std::string, std::string> madeLater = {
      {"bus/auto-update-state.json", "the daemon's automatic update"},
      {"bus/pending-update.json", "the daemon's automatic update"},
      {"bus/docker-agent.json", "run of a Docker agent"},
      {"bus/runtime-logs/", "a transient runtime"},
      {"sync/bindings.json", "a bot's library binding"},
      {"sync/live-status.json", "live sync"},
      {"sync/principal-health.json", "the daemon's agent sync"},
      {"sync/principal-runtime/", "a Docker principal runtime"},
      {"sync/principal-runtime-volumes/", "a Docker principal runtime"}};
  static const std::regex place(R"(`((?:<bus>|bus|sync|logs|agents|ferlins|diagnostics)/[^`\n]*|daemon\.(?:lock|sock|pid))`)");
  size_t places = 0;
  for (const auto& [name, page] : UserPages()) {
    for (std::sregex_iterator it(page.begin(), page.end(), place), end; it != end; ++it) {
      std::string rel = (*it)[1];
      if (rel.starts_with("<bus>/")) rel = "bus/" + rel.substr(6);
      const size_t cut = rel.find('<');
      const std::string known = rel.substr(0, cut);
      if (madeLater.count(known)) continue;
      ++places;
      if (cut == std::string::npos || known.ends_with('/')) {
        EXPECT_TRUE(Exists("user/.pellmor-io/" + known)) << name << " names " << (*it)[1] << " in the home, which the tour's home does not hold";
        continue;
      }
      const std::string prefix = base::filepath::Base(known);
      std::vector<std::string> names = List("user/.pellmor-io/" + base::filepath::Dir(known));
      EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); }))
          << name << " names " << (*it)[1] << " in the home, which the tour's home does not hold";
    }
  }
  EXPECT_GE(places, 8u) << "the pages' home paths were not found";
}


// ---- the commands the pages name ----

// One command a page names: where, and its text from "pellmor" on.
struct PageCommand {
  std::string where;
  std::string text;
};

// The `pellmor ...` commands of a page: those of its indented code lines
// (a comment after " #" left out, commands joined by ";" or "&&" apart) and
// of its inline code spans (which may run over a line break).
std::vector<PageCommand> PageCommands(const std::string& name, const std::string& page) {
  std::vector<PageCommand> out;
  auto add = [&](const std::string& where, std::string text) {
    static const std::regex joins(R"( (?:;|&&) )");
    for (std::sregex_token_iterator it(text.begin(), text.end(), joins, -1), end; it != end; ++it) {
      std::string part(base::TrimSpace(it->str()));
      size_t at = part.find("pellmor ");
      if (at == std::string::npos || (at > 0 && part.compare(at - 2, 2, "| ") != 0)) {
        if (part != "pellmor") continue;
        at = 0;
      }
      out.push_back({where, part.substr(at)});
    }
  };
  std::istringstream lines(page);
  std::string prose;
  int number = 0;
  std::vector<int> proseLines;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (line.starts_with("    ") && !line.starts_with("     ") && base::TrimSpace(line).find("pellmor") != std::string::npos) {
      std::string code(base::TrimSpace(line));
      if (size_t hash = code.find(" #"); hash != std::string::npos) code.erase(hash);
      add(name + ":" + std::to_string(number), code);
      continue;
    }
    if (line.starts_with("    ")) continue;  // other code
    prose += line + "\n";
    proseLines.push_back(number);
  }
  size_t at = 0;
  while ((at = prose.find('`', at)) != std::string::npos) {
    size_t close = prose.find('`', at + 1);
    if (close == std::string::npos) break;
    std::string span = prose.substr(at + 1, close - at - 1);
    const int line = proseLines[std::count(prose.begin(), prose.begin() + static_cast<long>(at), '\n')];
    if (span.find("\n\n") == std::string::npos && span.starts_with("pellmor")) {
      std::replace(span.begin(), span.end(), '\n', ' ');
      add(name + ":" + std::to_string(line), span);
    }
    at = close + 1;
  }
  return out;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

class UserPagesProgramTest : public PellmorProgramTest {
 protected:
  // `pellmor <words> --help`, once per list of words; PATH is an empty
  // folder, so nothing could be started by accident.
  const ProgramOutcome& Help(const std::vector<std::string>& words) {
    auto it = help_.find(words);
    if (it != help_.end()) return it->second;
    std::vector<std::string> args = words;
    args.push_back("--help");
    return help_[words] = Run(args, {{"PATH", P("empty-path")}});
  }
  // Whether the program refused word as no command of its group.
  static bool Unknown(const ProgramOutcome& o, const std::string& word) {
    return o.code != 0 && o.err.find("unknown") != std::string::npos &&
           o.err.find("\"" + word + "\"") != std::string::npos;
  }
  // Where the command text goes wrong, or "" when it is the program's own.
  std::string Problem(const std::string& text) {
    std::vector<std::string> words = ShellWords(text, P("user"));
    words.erase(words.begin());
    // The global selectors, before the command.
    const std::string& usage = Help({}).out;
    size_t i = 0;
    for (; i < words.size() && words[i].starts_with("--"); ++i) {
      const std::string flag = words[i].substr(0, words[i].find('='));
      if (usage.find(flag + " ") == std::string::npos) return "the program has no global " + flag;
      if ((flag == "--origin" || flag == "--account") && words[i].find('=') == std::string::npos) ++i;
    }
    // The command words: each must change what --help answers, until a
    // sub-command prints its flags.
    std::vector<std::vector<std::string>> paths = {{}};
    for (; i < words.size(); ++i) {
      std::string w = words[i];
      bool optional = false;
      if (w.size() > 2 && w.front() == '[' && w.back() == ']') {
        w = w.substr(1, w.size() - 2);
        optional = true;
      }
      if (!std::regex_match(w, std::regex(R"([a-z][a-z0-9-]*(\|[a-z][a-z0-9-]*)*)"))) break;
      std::vector<std::vector<std::string>> next;
      bool extended = false;
      for (const auto& path : paths) {
        const ProgramOutcome& here = Help(path);
        if (!path.empty() && here.err.starts_with("Usage of ")) {
          next.push_back(path);  // a sub-command: the rest are its arguments
          continue;
        }
        for (std::string_view alt : base::SplitString(w, '|')) {
          std::vector<std::string> longer = path;
          longer.emplace_back(alt);
          const ProgramOutcome& there = Help(longer);
          if (Unknown(there, longer.back())) return "`pellmor " + Joined(longer) + "` is no command: " + there.err;
          if (there.out == here.out && there.err == here.err && there.code == here.code) {
            next.push_back(path);  // an argument of the command
          } else {
            next.push_back(longer);
            extended = true;
          }
        }
        if (optional) next.push_back(path);
      }
      paths = std::move(next);
      if (!extended) break;
    }
    // Every flag after the command words is one its help names (those after
    // a bare "--" belong to the runtime).
    std::string rest;
    for (size_t j = i; j < words.size() && words[j] != "--"; ++j) rest += " " + words[j];
    static const std::regex flag(R"((?:^|[\s\[|(])--([a-z][a-z0-9-]*))");
    for (const auto& path : paths) {
      const ProgramOutcome& help = Help(path);
      const std::string listed = help.out + help.err;
      for (std::sregex_iterator it(rest.begin(), rest.end(), flag), end; it != end; ++it) {
        const std::string name = (*it)[1];
        if (!std::regex_search(listed, std::regex("(^|[^A-Za-z0-9-])--?" + name + "([^A-Za-z0-9-]|$)"))) {
          return "`pellmor " + Joined(path) + "` has no flag --" + name;
        }
      }
    }
    return "";
  }

  std::map<std::vector<std::string>, ProgramOutcome> help_;
};

TEST_F(UserPagesProgramTest, EveryCommandTheyNameIsTheProgramsOwn) {
  // As root, the supervisor's commands refuse before they show their help.
  PELLMOR_RUN_UNPRIVILEGED();
  ASSERT_FALSE(base::MkdirAll(P("empty-path"), 0700));
  size_t commands = 0;
  for (const auto& [name, page] : UserPages()) {
    for (const PageCommand& c : PageCommands(name, page)) {
      ++commands;
      std::string problem = Problem(c.text);
      EXPECT_EQ(problem, "") << c.where << ": " << c.text;
    }
  }
  EXPECT_GT(commands, 100u) << "the pages' commands were not found";
  // Nothing was written into the home or the user's folders.
  EXPECT_EQ(List("user"), std::vector<std::string>{});
}

// `--help` answers as the README says: the commands it names as taking only
// flags print their flags on standard error and exit 1, like a sub-command;
// every other command of the program's own list answers with its help on
// standard output and exits 0.
TEST_F(UserPagesProgramTest, HelpAnswersAsTheReadmeSays) {
  const std::string readme = UserPages().front().second;
  std::smatch said;
  ASSERT_TRUE(std::regex_search(readme, said, std::regex(R"(a command that\s+takes only flags \(([^)]*)\),\s+prints its flags)")))
      << "the README no longer says which commands print only their flags for --help";
  std::vector<std::string> flagsOnly;
  const std::string list = said[1];
  static const std::regex named("`([a-z]+)`");
  for (std::sregex_iterator it(list.begin(), list.end(), named), end; it != end; ++it) flagsOnly.push_back((*it)[1]);
  ASSERT_FALSE(flagsOnly.empty());
  ASSERT_FALSE(base::MkdirAll(P("empty-path"), 0700));
  for (const std::string& command : flagsOnly) {
    SCOPED_TRACE(command);
    const ProgramOutcome& o = Help({command});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with("Usage of pellmor " + command + ":")) << o.err;
  }
  // The program's list of commands, from its usage text.
  const std::string& usage = Help({}).out;
  const size_t rows = usage.find("\nCommands:\n");
  ASSERT_NE(rows, std::string::npos) << usage;
  std::istringstream lines(usage.substr(rows + 11));
  size_t groups = 0;
  for (std::string line; std::getline(lines, line) && line.starts_with("  ");) {
    const std::string command = line.substr(2, line.find(' ', 2) - 2);
    if (std::find(flagsOnly.begin(), flagsOnly.end(), command) != flagsOnly.end()) continue;
    SCOPED_TRACE(command);
    ++groups;
    const ProgramOutcome& o = Help({command});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.out, "");
    EXPECT_EQ(o.err, "");
  }
  EXPECT_GE(groups, 10u) << usage;
}

}  // namespace
}  // namespace pellmor::cmd
