// `pellmor doctor --only codex` as a person runs it: the real program, the
// fake `codex` in a private Codex home and a fake app-server behind it.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/program_test_fixture.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/testing/codex_fixture.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_codex_app_server.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/json_lines.h"
#include "internal/testing/profile_fixture.h"

namespace pellmor::cmd {
namespace {

class DoctorProgramTest : public PellmorProgramTest {
 protected:
  void SetUp() override {
    PellmorProgramTest::SetUp();
    codexHome_ = P("cx");
    ASSERT_FALSE(base::MkdirAll(codexHome_, 0700));
    auto installed = pellmorbus::testing::InstallFakeCodex(codexHome_, "1.0.0");
    ASSERT_TRUE(installed) << installed.error().Message();
    auto real = base::Realpath(*installed);
    ASSERT_TRUE(real);
    codex_ = *real;
    ASSERT_FALSE(server_.Start(codexHome_));
  }
  pellmorbus::testing::ProgramOutcome Doctor(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"doctor"};
    all.insert(all.end(), args.begin(), args.end());
    return Run(all, {{"CODEX_HOME", codexHome_}});
  }

  std::string codexHome_, codex_;
  pellmorbus::testing::FakeCodexAppServer server_;
};

TEST_F(DoctorProgramTest, OnlyCodexPrintsTheCheckAndExitsByItsStatus) {
  auto ok = Doctor({"--only", "codex"});
  ASSERT_EQ(ok.code, 0) << ok.err;
  nlohmann::json out = ok.Out();
  EXPECT_EQ(out["ok"], true) << ok.out;
  EXPECT_EQ(out["home"], HomePaths().Home);
  ASSERT_EQ(out["checks"].size(), 1u) << ok.out;
  const nlohmann::json& check = out["checks"][0];
  EXPECT_EQ(check["name"], "codex_shared_app_server");
  EXPECT_EQ(check["status"], "ok");
  EXPECT_FALSE(check.contains("fix_error"));
  EXPECT_FALSE(check.contains("fix_applied"));
  EXPECT_EQ(check["detail"],
            (nlohmann::json{{"app_server_version", "0.0.0-fake"},
                            {"backend", "pid"},
                            {"codex_path", codex_},
                            {"lifecycle_state", "native_owned"},
                            {"socket_path", server_.ControlPath()}}));
  // Printed as the program prints JSON: two-space indentation, fields in
  // the record's order.
  EXPECT_TRUE(ok.out.starts_with("{\n  \"ok\": true,\n  \"home\": ")) << ok.out;

  // --home names the home the result shows.
  ASSERT_FALSE(base::MkdirAll(P("elsewhere"), 0700));
  auto elsewhere = Doctor({"--only", "codex", "--home", P("elsewhere/")});
  EXPECT_EQ(elsewhere.code, 0) << elsewhere.err;
  EXPECT_EQ(elsewhere.Out()["home"], P("elsewhere")) << elsewhere.out;

  // A warning still prints the result, then exits 2 without a message.
  ASSERT_FALSE(pellmorbus::testing::WriteFakeCodexDaemonVersion(
      codexHome_, {.JSON = R"({"status":"running","socketPath":"/s","appServerVersion":"1"})"}));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--only", "codex"}, std::vector<std::string>{"--only=codex", "--fix"}}) {
    auto warn = Doctor(args);
    EXPECT_EQ(warn.code, 2) << warn.err;
    EXPECT_EQ(warn.err, "");
    EXPECT_EQ(warn.Out()["ok"], false) << warn.out;
    EXPECT_EQ(warn.Out()["checks"][0]["status"], "warn") << warn.out;
  }
}

// With no coding CLI on PATH and a Codex home without its managed copy, the
// advice names commands that install them: each maker's npm package, and
// then the daemon start of the Codex CLI that npm put on PATH (which makes
// the home's managed copy).
TEST_F(DoctorProgramTest, AMissingCodingCLIIsInstalledWithItsNpmPackage) {
  ASSERT_FALSE(base::MkdirAll(P("empty-bin"), 0755));
  ASSERT_FALSE(base::MkdirAll(P("bare-codex"), 0700));
  for (int run = 0; run < 2; ++run) {  // the advice stands until the user acts on it
    auto o = Run({"doctor"}, {{"PATH", P("empty-bin")}, {"CODEX_HOME", P("bare-codex")}});
    EXPECT_EQ(o.code, 2) << o.err;
    std::map<std::string, std::string> messages;
    const nlohmann::json out = o.Out();
    for (const auto& c : out["checks"]) messages[c["name"].get<std::string>()] = c.value("message", "");
    EXPECT_EQ(messages["runtime_on_path"],
              "no coding CLI found on PATH; install Claude Code (`npm install -g @anthropic-ai/claude-code`) or Codex "
              "(`npm install -g @openai/codex`) so `pellmor run` can host your agents");
    EXPECT_NE(messages["codex_shared_app_server"].find(
                  "; install Codex with `npm install -g @openai/codex`, then run `/usr/bin/env CODEX_HOME=" +
                  P("bare-codex") + " codex app-server daemon start` from your normal terminal"),
              std::string::npos)
        << messages["codex_shared_app_server"];
    EXPECT_EQ(o.out.find("install.sh"), std::string::npos) << o.out;
  }
}

// The keys of an object as printed, in their order.
std::vector<std::string> PrintedKeys(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// A peer that answers but refuses its Codex home (one under the system
// temporary directory) is not ready; with the refusal gone it is again.
TEST_F(DoctorProgramTest, APeerThatRefusesItsHomeIsNotReady) {
  const std::string refusal =
      "Cannot create Codex helper binaries because CODEX_HOME resolves to \"" + codexHome_ +
      "\" under the system temporary directory \"/tmp\". Set CODEX_HOME to an existing writable directory outside "
      "the system temporary directory.";
  ASSERT_FALSE(pellmorbus::testing::WriteFakeCodexDaemonVersion(
      codexHome_, {.Stderr = "WARNING: proceeding, even though we could not create PATH aliases: " + refusal + "\n"}));
  for (bool fix : {false, true}) {
    SCOPED_TRACE(fix ? "--fix" : "plain");
    auto r = Doctor(fix ? std::vector<std::string>{"--only", "codex", "--fix"} : std::vector<std::string>{"--only", "codex"});
    EXPECT_EQ(r.code, 2) << r.err;
    nlohmann::json out = r.Out();
    ASSERT_EQ(out["checks"].size(), 1u) << r.out;
    const nlohmann::json& check = out["checks"][0];
    EXPECT_EQ(out["ok"], false);
    EXPECT_EQ(check["status"], fix ? "error" : "warn") << r.out;
    EXPECT_TRUE(check["message"].get<std::string>().starts_with(
        "Codex refuses this CODEX_HOME: proceeding, even though we could not create PATH aliases: " + refusal))
        << r.out;
    EXPECT_EQ(check["detail"]["lifecycle_state"], "restart_required");
    EXPECT_EQ(check.contains("fix_error"), fix) << r.out;
  }
  ASSERT_FALSE(pellmorbus::testing::WriteFakeCodexDaemonVersion(codexHome_, {}));
  auto again = Doctor({"--only", "codex"});
  EXPECT_EQ(again.code, 0) << again.out;
}

// Every object comes out in the order of its record: the result, each
// check, and the check's detail.
TEST_F(DoctorProgramTest, KeysComeOutInTheirRecordsOrder) {
  auto r = Doctor({"--only", "codex"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto out = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(PrintedKeys(out), (std::vector<std::string>{"ok", "home", "checks"}));
  const auto& check = out["checks"][0];
  EXPECT_EQ(PrintedKeys(check), (std::vector<std::string>{"name", "status", "message", "detail"}));
  EXPECT_EQ(PrintedKeys(check["detail"]),
            (std::vector<std::string>{"lifecycle_state", "codex_path", "socket_path", "app_server_version", "backend"}))
      << r.out;
}

TEST_F(DoctorProgramTest, TheFullRunAddsTheCodexCheckWhenCodexIsOnPath) {
  auto full = Run({"doctor"}, {{"CODEX_HOME", codexHome_},
                               {"PATH", base::filepath::Dir(codex_) + ":/usr/bin:/bin"}});
  nlohmann::json out = full.Out();
  ASSERT_TRUE(out.is_object()) << full.out << full.err;
  std::vector<std::string> names;
  for (const auto& c : out["checks"]) names.push_back(c["name"]);
  ASSERT_EQ(names.size(), 11u) << full.out;
  EXPECT_EQ(names[0], "runtime_on_path");
  EXPECT_EQ(names[2], "codex_shared_app_server");
  EXPECT_EQ(names[3], "tmux_runtime");
  EXPECT_EQ(out["checks"][0]["detail"], nlohmann::json({{"codex", codex_}}));
}

TEST_F(DoctorProgramTest, BadOptionsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--only", "sync"}, "unsupported doctor --only value \"sync\""},
      {{"--only", "codex", "extra"}, "doctor does not accept positional arguments"},
  };
  for (const Case& c : cases) {
    auto r = Doctor(c.args);
    EXPECT_EQ(r.code, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}


// The whole doctor against a home of its own: fake claude signed out on
// PATH, no service, and a real daemon for the profile checks.
class DoctorHomeProgramTest : public PellmorProgramTest {
 protected:
  void SetUp() override {
    PellmorProgramTest::SetUp();
    ASSERT_FALSE(base::MkdirAll(P("bin"), 0755));
    ASSERT_FALSE(pellmorbus::testing::WriteFakeRuntime(P("bin"), "claude").empty());
    Put("user/.claude.json", "{}");
    ASSERT_FALSE(base::MkdirAll(P("user/.claude"), 0700));
    Put("user/.claude/.credentials.json", "{}");
    env_ = {{"PATH", P("bin") + ":/usr/bin:/bin"}};
  }
  nlohmann::json Doctor(std::vector<std::string> args = {}, int want = 2) {
    args.insert(args.begin(), "doctor");
    const bool fix = std::find(args.begin(), args.end(), "--fix") != args.end();
    auto o = Run(args, env_);
    EXPECT_EQ(o.code, want) << o.err;
    // A run with --fix may change the home, so it names the account first.
    if (!fix) {
      EXPECT_EQ(o.err, "");
    }
    return o.Out();
  }
  static nlohmann::json Check(const nlohmann::json& out, const std::string& name) {
    for (const auto& c : out["checks"]) {
      if (c["name"] == name) return c;
    }
    return nullptr;
  }
  static std::vector<std::string> Names(const nlohmann::json& out) {
    std::vector<std::string> names;
    for (const auto& c : out["checks"]) names.push_back(c["name"]);
    return names;
  }
  std::map<std::string, std::string> env_;
};

TEST_F(DoctorHomeProgramTest, UnpairedHomeWithoutAService) {
  nlohmann::json out = Doctor();
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(Names(out), (std::vector<std::string>{"runtime_on_path", "runtime_auth", "tmux_runtime", "agents_dir",
                                                  "agent_profile_files", "set_aside_files", "daemon_installed",
                                                  "daemon_paired", "daemon_running", "daemon_profiles"}));
  EXPECT_EQ(Check(out, "runtime_on_path")["detail"], nlohmann::json({{"claude", P("bin/claude")}}));
  EXPECT_EQ(Check(out, "runtime_auth")["status"], "warn");
  EXPECT_NE(Check(out, "runtime_auth")["message"].get<std::string>().find("Claude Code isn't logged in yet"),
            std::string::npos);
  EXPECT_EQ(Check(out, "daemon_installed")["message"],
            "systemd user unit missing; run with --fix to invoke `pellmor bus install`");
  EXPECT_EQ(Check(out, "daemon_paired")["status"], "warn");
  EXPECT_EQ(Check(out, "daemon_running")["message"],
            "daemon is not responding on " + socket_ + "; run with --fix to reinstall and kickstart");
  EXPECT_EQ(Check(out, "daemon_profiles")["message"], "skipped: daemon is not running");

  // An external daemon: host_runtime first, eight checks.
  env_["PELLMOR_IO_DAEMON_EXTERNAL"] = "1";
  out = Doctor();
  EXPECT_EQ(Names(out).size(), 8u);
  EXPECT_EQ(Names(out).front(), "host_runtime");
}

// Without any coding CLI on PATH there is no sign-in to check: the check
// says it skipped, never "ok".
TEST_F(DoctorHomeProgramTest, NoCodingCLIMeansTheSignInWasNotChecked) {
  env_["PATH"] = P("empty-bin");
  ASSERT_FALSE(base::MkdirAll(P("empty-bin"), 0755));
  for (int run = 0; run < 2; ++run) {
    nlohmann::json out = Doctor();
    EXPECT_EQ(out["ok"], false);
    EXPECT_EQ(Check(out, "runtime_on_path")["status"], "error");
    nlohmann::json auth = Check(out, "runtime_auth");
    EXPECT_EQ(auth["status"], "warn") << auth.dump();
    EXPECT_TRUE(auth["message"].get<std::string>().starts_with("skipped: ")) << auth.dump();
  }
  // With claude back on PATH the sign-in is asked again.
  env_["PATH"] = P("bin") + ":/usr/bin:/bin";
  nlohmann::json auth = Check(Doctor(), "runtime_auth");
  EXPECT_NE(auth["message"].get<std::string>().find("Claude Code isn't logged in yet"), std::string::npos)
      << auth.dump();
}

// A profile finding and the profile checks' details keep their records'
// key order.
TEST_F(DoctorHomeProgramTest, DetailKeysKeepTheirOrder) {
  InitHome({{.handle = "acme.alpha", .bot_name = "alpha"}});
  ASSERT_EQ(::chmod((HomePaths().Home + "/agents/acme.alpha.json").c_str(), 0640), 0);
  auto o = Run({"doctor"}, env_);
  auto out = nlohmann::ordered_json::parse(o.out);
  for (const auto& c : out["checks"]) {
    if (c["name"] != "agent_profile_files") continue;
    ASSERT_EQ(c["detail"]["bad"].size(), 1u) << o.out;
    EXPECT_EQ(PrintedKeys(c["detail"]["bad"][0]), (std::vector<std::string>{"path", "mode", "action"})) << o.out;
    EXPECT_EQ(c["detail"]["bad"][0]["mode"], "0640");
  }
  // b appears on disk after the daemon loaded its profiles.
  ASSERT_EQ(::chmod((HomePaths().Home + "/agents/acme.alpha.json").c_str(), 0600), 0);
  StartDaemon(env_);
  ASSERT_FALSE(pellmorbus::testing::WriteFixtureProfile(HomePaths(), {.handle = "acme.beta", .bot_name = "beta"}));
  o = Run({"doctor"}, env_);
  out = nlohmann::ordered_json::parse(o.out);
  bool seen = false;
  for (const auto& c : out["checks"]) {
    if (c["name"] != "daemon_profiles") continue;
    seen = true;
    EXPECT_EQ(PrintedKeys(c["detail"]), (std::vector<std::string>{"on_disk", "loaded", "missing", "loaded_errors"}))
        << o.out;
  }
  EXPECT_TRUE(seen) << o.out;
  StopDaemon();
}

TEST_F(DoctorHomeProgramTest, ProfilesAgainstARealDaemon) {
  InitHome({{.handle = "acme.alpha", .bot_name = "alpha"}});
  StartDaemon(env_);
  nlohmann::json out = Doctor();
  EXPECT_EQ(Check(out, "daemon_running")["status"], "ok");
  EXPECT_EQ(Check(out, "daemon_profiles")["status"], "ok");
  EXPECT_EQ(Check(out, "daemon_profiles")["message"], "daemon has 1 agent profile(s) loaded");

  // b appears on disk after the daemon loaded its profiles.
  ASSERT_FALSE(pellmorbus::testing::WriteFixtureProfile(HomePaths(), {.handle = "acme.beta", .bot_name = "beta"}));
  out = Doctor();
  nlohmann::json profiles = Check(out, "daemon_profiles");
  EXPECT_EQ(profiles["status"], "warn");
  EXPECT_EQ(profiles["message"], "1 profile(s) on disk are not loaded; run with --fix to reload");
  EXPECT_EQ(profiles["detail"]["missing"], nlohmann::json({"acme.beta"}));
  out = Doctor({"--fix"});
  profiles = Check(out, "daemon_profiles");
  EXPECT_EQ(profiles["status"], "fixed") << profiles.dump();
  EXPECT_EQ(profiles["message"], "reloaded; daemon now has 2 agent profile(s)");

  // A profile that cannot load stays missing after the reload.
  Put("user/.pellmor-io/agents/acme.gamma.json", "{not json", 0600);
  out = Doctor({"--fix"});
  profiles = Check(out, "daemon_profiles");
  EXPECT_EQ(profiles["status"], "error") << profiles.dump();
  EXPECT_EQ(profiles["message"], "1 profile(s) still missing after reload");
  EXPECT_EQ(profiles["fix_applied"], true);
  StopDaemon();

  // Unreadable pairing credentials are named with their repair.
  Put("user/.pellmor-io/bus/daemon-auth.json", "{broken", 0600);
  out = Doctor({"--fix"});
  nlohmann::json paired = Check(out, "daemon_paired");
  EXPECT_EQ(paired["status"], "error");
  EXPECT_TRUE(paired["message"].get<std::string>().ends_with("; run `pellmor bus pair --force` to replace them"))
      << paired.dump();
}

// Alias files sit beside the profiles but are never among the daemon's
// loaded handles: one whose target loads is not "missing", and one whose
// target is gone is only a load error.
TEST_F(DoctorHomeProgramTest, AliasFilesAreNotProfilesOnDisk) {
  InitHome({{.handle = "acme.alpha", .bot_name = "alpha"}});
  const std::string alias = R"({"alias_of":"%s","bot_agent_id":"","bot_id":"","disabled_for_polling":true,)"
                            R"("profile_kind":"alias"})";
  Put("user/.pellmor-io/agents/acme.old.json", base::Sprintf(alias, "acme.alpha"), 0600);
  StartDaemon(env_);
  nlohmann::json out = Doctor();
  nlohmann::json profiles = Check(out, "daemon_profiles");
  EXPECT_EQ(profiles["status"], "ok") << profiles.dump();
  EXPECT_EQ(profiles["message"], "daemon has 1 agent profile(s) loaded");

  // All handles listed, one load error that belongs to no profile file.
  Put("user/.pellmor-io/agents/acme.orphan.json", base::Sprintf(alias, "acme.gone"), 0600);
  auto reload = Run({"bus", "reload-profiles"}, env_);
  ASSERT_NE((reload.out + reload.err).find("INVALID_AGENT_ALIAS"), std::string::npos) << reload.out << reload.err;
  out = Doctor();
  profiles = Check(out, "daemon_profiles");
  EXPECT_EQ(profiles["status"], "warn") << profiles.dump();
  EXPECT_EQ(profiles["message"], "0 profile(s) on disk are not loaded; run with --fix to reload");
  EXPECT_EQ(profiles["detail"]["on_disk"], nlohmann::json({"acme.alpha"}));
  EXPECT_EQ(profiles["detail"]["missing"], nullptr);
  ASSERT_EQ(profiles["detail"]["loaded_errors"].size(), 1u) << profiles.dump();
  EXPECT_EQ(profiles["detail"]["loaded_errors"][0]["code"], "INVALID_AGENT_ALIAS");
  EXPECT_EQ(profiles["detail"]["loaded_errors"][0]["profile"], "acme.orphan");

  out = Doctor({"--fix"});
  profiles = Check(out, "daemon_profiles");
  EXPECT_EQ(profiles["status"], "warn") << profiles.dump();
  EXPECT_EQ(profiles["message"],
            "reload applied but 1 profile-load error(s) remain; run `pellmor bus reload-profiles` for details");
  EXPECT_EQ(profiles["fix_applied"], true);
  StopDaemon();
}


// An agent profile that is a link to a file outside the home is refused
// where the user sees it: the daemon logs it with its path at start and at
// each reload, and doctor names the file; the other profiles are served.
TEST_F(DoctorHomeProgramTest, AProfileLinkedOutsideTheHomeIsRefusedInTheLogAndInDoctor) {
  InitHome({{.handle = "acme.alpha", .bot_name = "alpha"}});
  const std::string link = HomePaths().Home + "/agents/acme.link.json";
  ASSERT_FALSE(base::MkdirAll(P("outside"), 0700));
  Put("outside/acme.link.json", R"({"handle":"acme.link","agent_secret":"as_outside01234567","runtime":"claude"})",
      0600);
  ASSERT_EQ(::symlink(P("outside/acme.link.json").c_str(), link.c_str()), 0);
  auto refused = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& l : pellmorbus::testing::ReadJsonLines(HomePaths().Logs + "/pellmord.jsonl"))
      if (l.value("msg", "") == "profile.refused") out.push_back(l["data"]);
    return out;
  };
  StartDaemon(env_);
  ASSERT_EQ(refused().size(), 1u) << pellmorbus::testing::ReadFileOrEmpty(HomePaths().Logs + "/pellmord.jsonl");
  EXPECT_EQ(refused()[0]["path"], link);
  EXPECT_EQ(refused()[0]["profile"], "acme.link");
  EXPECT_FALSE(refused()[0].value("reason", "").empty());

  nlohmann::json out = Doctor();
  nlohmann::json files = Check(out, "agent_profile_files");
  EXPECT_EQ(files["status"], "error") << files.dump();
  EXPECT_NE(files.dump().find(link), std::string::npos) << files.dump();
  nlohmann::json profiles = Check(out, "daemon_profiles");
  EXPECT_EQ(profiles["status"], "warn") << profiles.dump();
  EXPECT_EQ(profiles["detail"]["loaded"], nlohmann::json({"acme.alpha"}));

  // Asked again, the daemon says it again.
  auto reload = Run({"bus", "reload-profiles"}, env_);
  EXPECT_EQ(reload.code, 0) << reload.err;
  EXPECT_EQ(refused().size(), 2u);
  StopDaemon();
}

// A file the daemon set aside at start (a pending claim operation cut
// short) is listed by doctor with what to do, every time it runs, until the
// user removes it; then the check is ok.
TEST_F(DoctorHomeProgramTest, SetAsideFilesAreListedUntilRemoved) {
  InitHome({{.handle = "acme.alpha", .bot_name = "alpha"}});
  const std::string pending = HomePaths().OpsPending + "/op_doctordoctordoctordoctor0000.json";
  ASSERT_FALSE(base::MkdirAll(HomePaths().OpsPending, 0700));
  ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(pending, R"({"op_id":"op_doc)", 0600));
  nlohmann::json before = Check(Doctor(), "set_aside_files");
  EXPECT_EQ(before["status"], "ok") << before.dump();
  StartDaemon(env_);
  StopDaemon();
  std::string aside;
  for (const auto& l : pellmorbus::testing::ReadJsonLines(HomePaths().Logs + "/pellmord.jsonl"))
    if (l.value("msg", "") == "notification.claim_operation_set_aside") aside = l["data"].value("aside_path", "");
  ASSERT_FALSE(aside.empty());

  for (int run = 0; run < 2; ++run) {
    nlohmann::json listed = Check(Doctor(), "set_aside_files");
    EXPECT_EQ(listed["status"], "warn") << listed.dump();
    EXPECT_EQ(listed["detail"]["files"], nlohmann::json({aside})) << listed.dump();
    EXPECT_NE(listed.value("message", "").find("then remove it"), std::string::npos) << listed.dump();
  }
  ASSERT_FALSE(base::Unlink(aside));
  nlohmann::json after = Check(Doctor(), "set_aside_files");
  EXPECT_EQ(after["status"], "ok") << after.dump();
}

// A file that merely bears a set-aside name (made by hand, not by the
// daemon) is listed as what it is: doctor says what the name means and does
// not claim the daemon set it aside.
TEST_F(DoctorHomeProgramTest, AFileNamedLikeASetAsideOneIsNotCalledTheDaemons) {
  InitHome({{.handle = "acme.alpha", .bot_name = "alpha"}});
  const std::string planted = HomePaths().Sessions + "/sess_handmadehandmadehandmade00.json.unreadable-12345";
  ASSERT_FALSE(base::MkdirAll(HomePaths().Sessions, 0700));
  ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(planted, "{}", 0600));
  for (int run = 0; run < 2; ++run) {
    nlohmann::json listed = Check(Doctor(), "set_aside_files");
    EXPECT_EQ(listed["status"], "warn") << listed.dump();
    EXPECT_EQ(listed["detail"]["files"], nlohmann::json({planted})) << listed.dump();
    const std::string message = listed.value("message", "");
    EXPECT_EQ(message.find("the daemon could not read were set aside"), std::string::npos) << message;
    EXPECT_NE(message.find("1 file(s) bear the name the daemon gives a file it could not read and set aside"),
              std::string::npos)
        << message;
  }
}

// A link in place of the agents directory is the problem doctor names, with
// or without --fix: the profiles it leads to are not the home's, so --fix
// never changes them. Once the link is moved aside, --fix makes the
// directory.
TEST_F(DoctorHomeProgramTest, AnAgentsDirectoryLinkedOutsideTheHomeIsNamedAndNeverRepairedThrough) {
  InitHome({{.handle = "acme.alpha", .bot_name = "alpha"}});
  const std::string agents = HomePaths().Home + "/agents";
  ASSERT_FALSE(base::MkdirAll(P("outside"), 0755));
  Put("outside/acme.other.json", R"({"handle":"acme.other","agent_secret":"as_outside01234567","runtime":"claude"})",
      0644);
  ASSERT_FALSE(base::RemoveAll(agents));
  ASSERT_EQ(::symlink(P("outside").c_str(), agents.c_str()), 0);
  for (const auto& args : {std::vector<std::string>{}, {"--fix"}, {"--fix"}}) {
    SCOPED_TRACE(args.empty() ? "plain" : "--fix");
    nlohmann::json out = Doctor(args);
    EXPECT_EQ(Check(out, "agents_dir")["message"], agents + " exists but is not a directory");
    nlohmann::json files = Check(out, "agent_profile_files");
    EXPECT_EQ(files["status"], "error") << files.dump();
    const std::string message = files["message"];
    EXPECT_NE(message.find(agents + " is a symbolic link"), std::string::npos) << message;
    EXPECT_NE(message.find("Move the link aside, run `pellmor doctor --fix`"), std::string::npos) << message;
    EXPECT_EQ(files.value("fix_applied", false), false) << files.dump();
    auto st = base::Lstat(P("outside/acme.other.json"));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Perm(), 0644u);
  }

  ASSERT_FALSE(base::Rename(agents, P("agents.link")));
  nlohmann::json out = Doctor({"--fix"});
  EXPECT_EQ(Check(out, "agents_dir")["status"], "fixed");
  EXPECT_EQ(Check(out, "agent_profile_files")["status"], "ok");
}


TEST_F(DoctorHomeProgramTest, LimitedAnswerOverTCPAlwaysWarns) {
  InitHome({{.handle = "acme.alpha", .bot_name = "alpha"}});
  std::map<std::string, std::string> daemonEnv = env_;
  daemonEnv["PELLMOR_IO_BUS_TCP_LISTEN"] = "127.0.0.1:0";
  StartDaemon(daemonEnv);
  nlohmann::json h = nlohmann::json::parse(Run({"daemon", "health"}, env_).out);
  std::string addr = h["bus_tcp_addr"];
  ASSERT_FALSE(addr.empty());
  env_["PELLMOR_IO_BUS_TCP_ADDR"] = addr;
  nlohmann::json out = Doctor();
  EXPECT_EQ(Names(out).front(), "host_runtime");
  EXPECT_EQ(Check(out, "daemon_running")["message"], "daemon responds to health on tcp " + addr);
  nlohmann::json profiles = Check(out, "daemon_profiles");
  EXPECT_EQ(profiles["status"], "warn");
  EXPECT_TRUE(profiles["message"].get<std::string>().starts_with(
      "daemon reachable over the TCP transport, which doesn't expose profile handles; cannot verify which of 1 "
      "on-disk profile(s) are loaded"))
      << profiles.dump();
  StopDaemon();
}

}  // namespace
}  // namespace pellmor::cmd
