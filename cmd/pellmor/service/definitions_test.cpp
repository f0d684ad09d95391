// The service definitions of a home's daemon: labels, the exact texts, the
// refusals and the atomic writer; and the pins taken from the environment.
#include "cmd/pellmor/service/definitions.h"

#include <dirent.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "cmd/pellmor/program_test_fixture.h"
#include "cmd/pellmor/service/pins.h"
#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/seams.h"
#include "internal/testing/daemon_process.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

// Checks the service definitions by comparing rendered texts byte for byte, probing which values
// are refused, deriving labels from differently spelled homes, racing the file writer and reading
// pins back from the environment. The fixture first settles the variables and the running
// program's path, so that a record built from empty arguments has a known result. Text tests start
// from hand-filled records and touch no files; the label, record and writer tests work on real
// folders under the test's own paths. Environment variables, the umask and the lookup overrides
// belong to the whole process, so a test must set them before the calls that read them.
class ServiceDefinitionTest : public PellmorProgramTest {
 protected:
  void SetUp() override {
    PellmorProgramTest::SetUp();
    // A value left in the shell that runs the tests could become a pin and add a line to the unit,
    // where RecordsOfAHome expects a single Environment line.
    for (const char* v : {"PELLMOR_IO_TMUX_BIN", "PELLMOR_IO_ZELK_BIN", "PELLMOR_IO_LOCAL_SYNC_V2"}) UnsetEnv(v);
    SetEnv("PELLMOR_IO_NPM_BIN", "npm");  // no npm pin, and no lookup
    // An empty program path means the running program, which here would be the test runner; with
    // the override the records name the built pellmor binary instead.
    self_.emplace(pellmorbus::SelfExecutablePath, [] { return base::Result<std::string>(PELLMOR_BINARY); });
  }
  // The override ends before the base fixture is taken down, the reverse of the order in SetUp.
  void TearDown() override {
    self_.reset();
    PellmorProgramTest::TearDown();
  }
  // Optional, so that the override starts and ends at chosen points of SetUp and TearDown and not
  // with the fixture object.
  std::optional<base::ScopedOverride<base::Result<std::string>()>> self_;
};

// A record that passes validation and carries no pins; each test changes just the fields it is
// about. The order of the assignments matters, since the unit name is built from the label and the
// unit path from the unit name.
systemdServiceConfig unitRecord() {
  systemdServiceConfig c;
  c.Label = "pellmor.pellmord.0123456789ab";
  c.UnitName = c.Label + ".service";
  c.Home = "/h/x";
  c.BinaryPath = "/opt/p/pellmor";
  c.StdoutPath = "/h/x/logs/pellmord.out.log";
  c.StderrPath = "/h/x/logs/pellmord.err.log";
  c.UnitPath = "/u/" + c.UnitName;
  // A marker: the ferlins home is only reported, so this text must not turn up in a rendered
  // definition.
  c.FerlinsHome = "/never/written";
  // The arguments hold copies of the binary path and the home. A test that changes Home afterwards
  // must set the arguments again, or ExecStart keeps the old home.
  c.ProgramArguments = std::vector<std::string>{c.BinaryPath, "bus", "run", "--home", c.Home};
  return c;
}

TEST_F(ServiceDefinitionTest, UnitTextsWithoutAndWithEveryPin) {
  systemdServiceConfig c = unitRecord();
  // The text is split where the pins go: after the PELLMOR_IO_HOME line and before the log lines.
  // Comparing the whole text also fixes the order of the pins.
  const std::string head =
      "[Unit]\nDescription=Pellmor local bus daemon\nAfter=network-online.target\nWants=network-online.target\n\n"
      "[Service]\nType=simple\nExecStart=\"/opt/p/pellmor\" \"bus\" \"run\" \"--home\" \"/h/x\"\n"
      "Restart=always\nRestartSec=5\nEnvironment=\"PELLMOR_IO_HOME=/h/x\"\n";
  const std::string tail =
      "StandardOutput=append:/h/x/logs/pellmord.out.log\nStandardError=append:/h/x/logs/pellmord.err.log\n\n"
      "[Install]\nWantedBy=default.target\n";
  // An empty pin leaves out its line altogether; an empty assignment would set the variable to
  // nothing for the daemon.
  EXPECT_EQ(buildSystemdUnit(c), head + tail);

  c.Environment = "staging";
  c.LocalSyncV2 = "true";
  c.BaseURL = "https://staging.pellmor.example";
  c.NPMBin = "/usr/bin/npm";
  c.TmuxBin = "/usr/bin/tmux";
  c.ZelkBin = "/opt/zelk";
  EXPECT_EQ(buildSystemdUnit(c), head +
                                     "Environment=\"PELLMOR_IO_ENV=staging\"\n"
                                     "Environment=\"PELLMOR_IO_LOCAL_SYNC_V2=true\"\n"
                                     "Environment=\"PELLMOR_IO_BASE_URL=https://staging.pellmor.example\"\n"
                                     "Environment=\"PELLMOR_IO_NPM_BIN=/usr/bin/npm\"\n"
                                     "Environment=\"PELLMOR_IO_TMUX_BIN=/usr/bin/tmux\"\n"
                                     "Environment=\"PELLMOR_IO_ZELK_BIN=/opt/zelk\"\n" +
                                     tail);
  EXPECT_EQ(buildSystemdUnit(c).find("/never/written"), std::string::npos);
}

// systemd expands % specifiers in all of these settings but $ variables only in command lines, so
// one home is written in two ways. The program path, the first word of ExecStart, keeps its single
// $.
TEST_F(ServiceDefinitionTest, UnitQuotingDoublesPercentEverywhereAndDollarOnlyInExecStart) {
  systemdServiceConfig c = unitRecord();
  // The value is /h/a%b$c"d\e. As an argument it becomes /h/a%%b$$c\"d\\e, and in the Environment
  // line /h/a%%b$c\"d\\e, with the $ left single.
  c.Home = "/h/a%b$c\"d\\e";
  c.ProgramArguments = std::vector<std::string>{"/opt/$HOME/pellmor", "bus", "run", "--home", c.Home};
  // Log paths are written without quotes after append:, yet their % is still doubled, so 50%
  // becomes 50%%.
  c.StdoutPath = "/h/50%/out.log";
  c.StderrPath = "/h/50%/err.log";
  const std::string unit = buildSystemdUnit(c);
  EXPECT_NE(unit.find("ExecStart=\"/opt/$HOME/pellmor\" \"bus\" \"run\" \"--home\" \"/h/a%%b$$c\\\"d\\\\e\"\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Environment=\"PELLMOR_IO_HOME=/h/a%%b$c\\\"d\\\\e\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("StandardOutput=append:/h/50%%/out.log\n"), std::string::npos);
  EXPECT_NE(unit.find("StandardError=append:/h/50%%/err.log\n"), std::string::npos);
  EXPECT_EQ(systemdQuoteArg(""), "\"\"");
  // The byte FF is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literals are split
  // because a hex escape would otherwise take the following b as another digit.
  EXPECT_EQ(systemdQuoteArg("a\xff" "b"), "\"a\xEF\xBF\xBD" "b\"");
}

TEST_F(ServiceDefinitionTest, ControlCharactersAreRefusedInEveryCheckedUnitValue) {
  using Field = std::string systemdServiceConfig::*;
  // Pairs each field with the name its refusal must give, so a check that reports the wrong field
  // fails here too.
  const std::vector<std::pair<std::string, Field>> fields = {
      {"binary path", &systemdServiceConfig::BinaryPath}, {"home", &systemdServiceConfig::Home},
      {"environment", &systemdServiceConfig::Environment}, {"base url", &systemdServiceConfig::BaseURL},
      {"npm binary", &systemdServiceConfig::NPMBin},       {"tmux binary", &systemdServiceConfig::TmuxBin},
      {"zelk binary", &systemdServiceConfig::ZelkBin},     {"stdout path", &systemdServiceConfig::StdoutPath},
      {"stderr path", &systemdServiceConfig::StderrPath},  {"unit name", &systemdServiceConfig::UnitName},
      {"unit path", &systemdServiceConfig::UnitPath}};
  EXPECT_FALSE(validateSystemdServiceConfig(unitRecord()));
  for (const auto& [name, field] : fields) {
    // A newline could start a new line of the unit; DEL and tab show that the refusal covers both
    // the high control character and ordinary white space.
    for (const char* bad : {"a\nb", "a\x7f", "\t"}) {
      // A fresh record each time, so that an earlier bad value cannot be the one reported.
      systemdServiceConfig c = unitRecord();
      c.*field = bad;
      EXPECT_EQ(validateSystemdServiceConfig(c).Message(),
                "invalid systemd unit value for " + name + ": control characters are not allowed");
    }
  }
  // Arguments are counted from zero: index 3 is --home, after the binary, bus and run, and the
  // message says argument 3.
  systemdServiceConfig c = unitRecord();
  (*c.ProgramArguments)[3] = "--home\r";
  EXPECT_EQ(validateSystemdServiceConfig(c).Message(),
            "invalid systemd unit value for program argument 3: control characters are not allowed");
  c = unitRecord();
  c.Label = "x\n";
  c.LocalSyncV2 = "x\n";
  c.FerlinsHome = "x\n";
  EXPECT_FALSE(validateSystemdServiceConfig(c));
}

TEST_F(ServiceDefinitionTest, PropertyListWithEveryPinAndEscapes) {
  launchAgentConfig c;
  c.Label = "pellmor.pellmord.0123456789ab";
  c.Home = "/h/a&b";
  c.BinaryPath = "/opt/p/pellmor";
  c.StdoutPath = "/h/a&b/logs/pellmord.out.log";
  c.StderrPath = "/h/a&b/logs/pellmord.err.log";
  c.Environment = "production";
  c.LocalSyncV2 = "false";
  // Quotes are written as numeric references, &#39; and &#34;, and not as named entities; the
  // exact comparison below depends on that form.
  c.BaseURL = "https://x.example/?a=1&b='2'";
  c.NPMBin = "/n/<npm>";
  c.TmuxBin = "/t/\"tmux\"";
  // Unlike a unit, a property list takes these control characters, as &#xA;, &#x9; and &#xD;. A
  // bare carriage return would be read back by an XML parser as a newline.
  c.ZelkBin = "/z/zelk\n\t\r";
  c.FerlinsHome = "/never/written";
  c.ProgramArguments = std::vector<std::string>{c.BinaryPath, "bus", "run", "--home", c.Home};
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "\t<key>Label</key>\n\t<string>pellmor.pellmord.0123456789ab</string>\n"
      "\t<key>ProgramArguments</key>\n\t<array>\n"
      "\t\t<string>/opt/p/pellmor</string>\n\t\t<string>bus</string>\n\t\t<string>run</string>\n"
      "\t\t<string>--home</string>\n\t\t<string>/h/a&amp;b</string>\n\t</array>\n"
      "\t<key>EnvironmentVariables</key>\n\t<dict>\n"
      "\t\t<key>PELLMOR_IO_HOME</key>\n\t\t<string>/h/a&amp;b</string>\n"
      "\t\t<key>PELLMOR_IO_ENV</key>\n\t\t<string>production</string>\n"
      "\t\t<key>PELLMOR_IO_LOCAL_SYNC_V2</key>\n\t\t<string>false</string>\n"
      "\t\t<key>PELLMOR_IO_BASE_URL</key>\n\t\t<string>https://x.example/?a=1&amp;b=&#39;2&#39;</string>\n"
      "\t\t<key>PELLMOR_IO_NPM_BIN</key>\n\t\t<string>/n/&lt;npm&gt;</string>\n"
      "\t\t<key>PELLMOR_IO_TMUX_BIN</key>\n\t\t<string>/t/&#34;tmux&#34;</string>\n"
      "\t\t<key>PELLMOR_IO_ZELK_BIN</key>\n\t\t<string>/z/zelk&#xA;&#x9;&#xD;</string>\n"
      "\t</dict>\n"
      "\t<key>WorkingDirectory</key>\n\t<string>/h/a&amp;b</string>\n"
      "\t<key>StandardOutPath</key>\n\t<string>/h/a&amp;b/logs/pellmord.out.log</string>\n"
      "\t<key>StandardErrorPath</key>\n\t<string>/h/a&amp;b/logs/pellmord.err.log</string>\n"
      "\t<key>ProcessType</key>\n\t<string>Background</string>\n"
      "\t<key>RunAtLoad</key>\n\t<true/>\n\t<key>KeepAlive</key>\n\t<true/>\n"
      "</dict>\n</plist>\n";
  EXPECT_EQ(buildLaunchAgentPlist(c), want);
  // Three ways to be unusable: 01 is outside the XML range, FF is not UTF-8, and EF BF BE is
  // well-formed UTF-8 for U+FFFE, which XML excludes. Each gives one U+FFFD.
  EXPECT_EQ(xmlText("a\x01" "b\xff" "c\xEF\xBF\xBE"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD");
}

TEST_F(ServiceDefinitionTest, EverySpellingOfAHomeHasOneLabel) {
  ASSERT_FALSE(base::MkdirAll(P("h/x"), 0700));
  ASSERT_FALSE(base::Symlink(P("h"), P("link")));
  const std::string label = launchdLabelForHome(P("h/x"));
  // The prefix has 17 characters and the digest part 12, which makes 29; the check of the hex
  // digits below therefore starts at 17.
  EXPECT_EQ(label.size(), 29u);
  EXPECT_TRUE(label.starts_with("pellmor.pellmord."));
  EXPECT_EQ(label.substr(17).find_first_not_of("0123456789abcdef"), std::string::npos);
  // The folder h/y does not exist, so its .. has to be resolved in the text of the path, while
  // link/x needs the symbolic link followed.
  for (const std::string& spelling : {P("h/x/"), P("h/./x"), P("h/y/../x"), P("link/x"), P("h//x")}) {
    EXPECT_EQ(launchdLabelForHome(spelling), label) << spelling;
  }
  // A home not yet created below a symbolic link: the label it will have.
  const std::string future = launchdLabelForHome(P("link/new/home"));
  // The folder is made through the real path only after the label was taken through the link.
  // Equal labels show that the existing part of the path was resolved and the missing rest
  // appended; otherwise a home's service would change its name once the home was created.
  ASSERT_FALSE(base::MkdirAll(P("h/new/home"), 0700));
  EXPECT_EQ(launchdLabelForHome(P("h/new/home")), future);
  // With no such folder to resolve, the path is still cleaned of its trailing slash.
  EXPECT_EQ(canonicalLaunchdHome("/no/such/dir/"), "/no/such/dir");
}

TEST_F(ServiceDefinitionTest, RecordsOfAHome) {
  auto unit = newSystemdServiceConfig("", "", "");
  ASSERT_TRUE(unit) << unit.error().Message();
  // The record holds the program's real path, so the expected value must have its symbolic links
  // resolved as well.
  auto real = base::Realpath(PELLMOR_BINARY);
  ASSERT_TRUE(real);
  EXPECT_EQ(unit->Home, home_);
  EXPECT_EQ(unit->BinaryPath, *real);
  EXPECT_EQ(unit->Label, launchdLabelForHome(home_));
  EXPECT_EQ(unit->UnitName, unit->Label + ".service");
  EXPECT_EQ(unit->UnitPath, P("user/.config/systemd/user/") + unit->UnitName);
  EXPECT_EQ(unit->StdoutPath, home_ + "/logs/pellmord.out.log");
  EXPECT_EQ(*unit->ProgramArguments, (std::vector<std::string>{*real, "bus", "run", "--home", home_}));
  EXPECT_EQ(unit->Environment, "");
  EXPECT_EQ(unit->NPMBin, "");
  EXPECT_FALSE(unit->FerlinsHome.empty());
  auto unitText = buildSystemdUnit(*unit);
  size_t envLines = 0;
  // Counts the Environment lines; the one expected is PELLMOR_IO_HOME, as no pin is set.
  for (size_t p = unitText.find("Environment="); p != std::string::npos; p = unitText.find("Environment=", p + 1)) {
    ++envLines;
  }
  EXPECT_EQ(envLines, 1u);

  auto agent = newLaunchAgentConfig(home_, P("teams"), PELLMOR_BINARY);
  ASSERT_TRUE(agent) << agent.error().Message();
  EXPECT_EQ(agent->PlistPath, P("user/Library/LaunchAgents/") + agent->Label + ".plist");
  EXPECT_EQ(agent->FerlinsHome, P("teams"));
  EXPECT_EQ(buildLaunchAgentPlist(*agent).find(P("teams")), std::string::npos);

  // Removal must find the same unit from the home alone. The arguments are absent, not an empty
  // list, which serviceProgramArguments reports as null.
  auto removal = newSystemdUninstallConfig("");
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->UnitPath, unit->UnitPath);
  EXPECT_FALSE(removal->ProgramArguments);
  EXPECT_TRUE(removal->BinaryPath.empty());

  // Set only now, because it moves the unit folder and the paths compared above rely on the
  // default one.
  SetEnv("XDG_CONFIG_HOME", P("cfg/../cfg2"));
  EXPECT_EQ(*userSystemdUnitDir(), P("cfg2/systemd/user"));

  // A program that cannot be trusted is refused with the check's own text.
  auto refused = resolveLaunchdBinaryPath(P("missing/pellmor"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("pellmor binary")) << refused.error().Message();
}

TEST_F(ServiceDefinitionTest, ConcurrentWritesEachLeaveAWholeFile) {
  const std::string path = P("units/deep/x.service");
  ::umask(077);
  std::vector<std::thread> writers;
  // Each writer fills the file with 4096 copies of its own letter, a to p, so a mix of two writes
  // would show as a second letter.
  for (int i = 0; i < 16; ++i) {
    writers.emplace_back([&, i] {
      EXPECT_FALSE(writeServiceFile(path, std::string(4096, static_cast<char>('a' + i))));
    });
  }
  for (auto& t : writers) t.join();
  ::umask(022);
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 4096u);
  // Which writer comes last is open; only that the content is wholly one writer's is checked.
  EXPECT_EQ(text->find_first_not_of(text->front()), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A file created under umask 077 would have mode 0600 at most, so 0644 shows that the mode is
  // set explicitly.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(P("units/deep").c_str(), &st), 0);
  // Folders do follow the umask: 0755 without the bits of 077 is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~077u);  // created under the umask
  auto entries = [&] {
    std::vector<std::string> names;
    DIR* d = ::opendir(P("units/deep").c_str());
    while (dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.push_back(e->d_name);
    }
    ::closedir(d);
    return names;
  };
  EXPECT_EQ(entries(), std::vector<std::string>{"x.service"});

  // A failed rename (a folder stands at the target) leaves no temporary.
  ASSERT_FALSE(base::MkdirAll(P("units/deep/y.service/child"), 0700));
  // A folder that is not empty cannot be replaced by renaming a file onto it, so the write fails
  // at its last step, when the temporary already exists.
  EXPECT_TRUE(writeServiceFile(P("units/deep/y.service"), "text"));
  // The two entries are x.service and the y.service folder; a temporary left behind would be a
  // third.
  EXPECT_EQ(entries().size(), 2u);
}

TEST_F(ServiceDefinitionTest, Pins) {
  Paths paths;
  paths.Principal.Name = "Default";
  paths.Principal.Origin = "https://pellmor.example";
  EXPECT_EQ(stagingServiceEnvironmentForPaths(paths), "");
  EXPECT_EQ(stagingServiceBaseURLForPaths(paths), "");
  paths.Principal.Name = "work";
  // With the production origin the account is pinned to production and to that origin, whereas the
  // unrelated origin above gives no pins.
  paths.Principal.Origin = *pellmorbus::NormalizeOrigin(pellmorbus::EnvProduction.DefaultBaseURL());
  EXPECT_EQ(stagingServiceEnvironmentForPaths(paths), "production");
  EXPECT_EQ(stagingServiceBaseURLForPaths(paths), paths.Principal.Origin);
  paths.Principal = {};
  paths.Principal.Name = "staging";
  SetEnv("PELLMOR_IO_ENV", "staging");
  // Both addresses are set to show which one wins: for staging, the staging address comes before
  // the general one.
  SetEnv("PELLMOR_IO_STAGING_BASE_URL", "https://stage.example");
  SetEnv("PELLMOR_IO_BASE_URL", "https://base.example");
  EXPECT_EQ(stagingServiceEnvironmentForPaths(paths), "staging");
  EXPECT_EQ(stagingServiceBaseURLForPaths(paths), "https://stage.example");

  struct Case {
    const char* value;
    std::string pin;
  };
  // Only an absolute path becomes a pin, trimmed of surrounding spaces and kept even though no
  // such file exists; a bare name or a relative path gives none.
  for (const Case& c : std::vector<Case>{{"tmux", ""}, {"bin/tmux", ""}, {" /no/such/tmux ", "/no/such/tmux"}}) {
    SetEnv("PELLMOR_IO_TMUX_BIN", c.value);
    EXPECT_EQ(installTmuxBinaryPin(), c.pin) << c.value;
  }
  SetEnv("PELLMOR_IO_ZELK_BIN", "/opt/zelk");
  EXPECT_EQ(installZelkBinaryPin(), "/opt/zelk");

  int lookups = 0;
  base::ScopedOverride look(base::LookPath, [&](std::string_view name) -> base::Result<std::string> {
    ++lookups;
    if (name == "npm") return std::string("/usr/local/bin/npm");
    return std::unexpected(base::ErrExecNotFound);
  });
  // The bare name means no pin and must not cause a lookup, which is why SetUp uses it. With the
  // variable unset, npm is looked up once and the path found is pinned.
  SetEnv("PELLMOR_IO_NPM_BIN", "npm");
  EXPECT_EQ(installNpmBinaryPin(), "");
  EXPECT_EQ(lookups, 0);
  UnsetEnv("PELLMOR_IO_NPM_BIN");
  EXPECT_EQ(installNpmBinaryPin(), "/usr/local/bin/npm");
  EXPECT_EQ(lookups, 1);
}

}  // namespace
}  // namespace pellmor::cmd
