// Filling a runtime slot: archives written with libarchive, `npm pack` and
// the launch probe replaced in process, the fake npm of the test home as the
// trusted npm; and the `runtime slot` commands on a bound account.
#include "cmd/pellmor/runtime_slot/update.h"

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/runtime.h"
#include "cmd/pellmor/release_program_fixture.h"
#include "cmd/pellmor/runtime_slot/files.h"
#include "cmd/pellmor/runtime_slot/recovery.h"
#include "cmd/pellmor/runtime_slot/slot_test_fixture.h"
#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/service/version_policy.h"
#include "internal/pellmorsupervisor/runtime.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_npm.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_cli_version.h"
#include "internal/testing/program.h"
#include "internal/testing/bus_printed_json.h"
#include "pellmor_release_fixture.h"
#include "pellmor_testing_tools.h"

namespace pellmor::cmd {
namespace {

using nlohmann::json;

struct Member {
  std::string name;
  std::string data;
  bool symlink = false;
};

void WriteArchive(const std::string& path, const std::vector<Member>& members) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    if (m.symlink) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, "/bin/sh");
      archive_entry_set_size(e, 0);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0755);
      archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
    }
    archive_write_header(a, e);
    if (!m.symlink) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

class RuntimeSlotUpdateTest : public pellmorbus::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    UnsetEnv("PELLMOR_IO_CLI_PACKAGE");
    ASSERT_EQ(npm_.Install(P("user")), "");
    std::string why;
    std::string path = npm_.PathWithFakeFirst(base::Getenv("PATH"), &why);
    ASSERT_FALSE(path.empty()) << why;
    SetEnv("PATH", path);
    account_.Name = "default";
    account_.Channel = "production";
    account_.Origin = "https://pellmor.example";
    account_.Home = P("user/.pellmor-io");
    target_ = *pellmorsupervisor::RuntimeTargetName();
    binary_ = pellmorbus::testing::ReadFileOrEmpty(PELLMOR_FAKE_NPM_PROGRAM);
    pack_.emplace(runtimeSlotNPMPack, [this](const base::Context&, const std::string&, const std::string&,
                                             const std::vector<std::string>& args) -> base::Result<std::string> {
      packArgs_ = args;
      const std::string dest = args[4];
      WriteArchive(dest + "/pellmor-io-cli-" + version_ + ".tgz", Members());
      return json::array({{{"name", "@pellmor-io/cli"}, {"version", version_}, {"filename",
                                                                                 "pellmor-io-cli-" + version_ + ".tgz"}}})
          .dump();
    });
    probe_.emplace(runtimeSlotLaunchProbe, [this](const base::Context&, const std::string&, const std::string&) {
      return probeErr_;
    });
    restore_ = pellmorbus::SetPrincipalSnapshot(account_);
  }
  void TearDown() override {
    restore_();
    probe_.reset();
    pack_.reset();
    TempDirTest::TearDown();
  }
  std::vector<Member> Members() {
    return {{"package/package.json", json{{"name", "@pellmor-io/cli"}, {"version", version_}}.dump()},
            {"package/dist/" + target_, binary_ + version_}};
  }
  json Printed(const std::function<base::Error()>& fn, base::Error* errOut = nullptr) {
    return pellmorbus::testing::PrintedJson(P("stdout.txt"), fn, errOut);
  }

  pellmorbus::testing::FakeNpm npm_;
  Principal account_;
  std::string target_, binary_, version_ = "1.2.3";
  base::Error probeErr_;
  std::vector<std::string> packArgs_;
  std::function<void()> restore_;
  std::optional<base::ScopedOverride<base::Result<std::string>(const base::Context&, const std::string&,
                                                               const std::string&, const std::vector<std::string>&)>>
      pack_;
  std::optional<base::ScopedOverride<base::Error(const base::Context&, const std::string&, const std::string&)>> probe_;
};

TEST_F(RuntimeSlotUpdateTest, ArchiveMemberRules) {
  struct Case {
    const char* name;
    std::vector<Member> members;
    std::string err;
  };
  const std::string pkg = json{{"name", "@pellmor-io/cli"}, {"version", "1.2.3"}}.dump();
  const std::string bin = "package/dist/" + target_;
  const std::vector<Case> cases = {
      {"ok", {{"package/package.json", pkg}, {"package/./dist/" + target_, "bin"}, {"package/other", "", true}}, ""},
      {"binary as a link", {{"package/package.json", pkg}, {bin, "", true}},
       "runtime package member " + bin + " is not a regular file"},
      {"no binary", {{"package/package.json", pkg}}, "runtime package is missing package.json or the current platform binary"},
      {"two package.json", {{"package/package.json", pkg}, {"package/package.json", pkg}, {bin, "b"}},
       "runtime package has an invalid package.json"},
      {"empty binary", {{"package/package.json", pkg}, {bin, ""}}, "runtime package has an invalid platform binary"},
      {"no name", {{"package/package.json", R"({"version":"1.2.3"})"}, {bin, "b"}}, "runtime package metadata is invalid"},
      {"bad version", {{"package/package.json", R"({"name":"x","version":"v1"})"}, {bin, "b"}},
       "runtime package version is invalid: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = P("a.tgz"), out = P("out-bin");
    (void)base::Unlink(out);
    WriteArchive(archive, c.members);
    auto r = extractRuntimeSlotArchive(archive, out);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->second, "1.2.3");
      EXPECT_EQ(pellmorbus::testing::ReadFileOrEmpty(out), "bin");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with(c.err)) << r.error().Message();
    }
  }
}

TEST_F(RuntimeSlotUpdateTest, PackReportRules) {
  const std::string stage = P("stage");
  ASSERT_FALSE(base::Mkdir(stage, 0700));
  struct Case {
    std::string output;
    std::string err;
  };
  WriteArchive(stage + "/x.tgz", Members());
  const std::vector<Case> cases = {
      {"[]", "npm pack did not report exactly one package archive"},
      {R"([{"version":"1.2.3","filename":"x.tgz"},{"version":"1.2.3","filename":"x.tgz"}])",
       "npm pack did not report exactly one package archive"},
      {R"([{"version":"1.2","filename":"x.tgz"}])", "npm pack reported invalid package version: "},
      {R"([{"version":"1.2.3","filename":"../x.tgz"}])", "npm pack reported an unsafe archive filename"},
      {R"([{"version":"1.2.3","filename":"x.tar"}])", "npm pack reported an unsafe archive filename"},
      {R"([{"version":"1.2.3","filename":"y.tgz"}])", "npm pack archive is not a regular non-symlink file"},
      {R"([{"version":"1.2.4","filename":"x.tgz"}])", "package archive version \"1.2.3\" does not match npm result \"1.2.4\""},
      {R"([{"name":"other","version":"1.2.3","filename":"x.tgz"}])",
       "package archive name \"@pellmor-io/cli\" does not match npm result \"other\""},
      {R"([{"name":"","version":"1.2.3","filename":"x.tgz"}])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    (void)base::Unlink(stage + "/candidate-pellmor");
    base::ScopedOverride fixed(runtimeSlotNPMPack, [&](const base::Context&, const std::string&, const std::string&,
                                                       const std::vector<std::string>&) {
      return base::Result<std::string>(c.output);
    });
    auto r = packRuntimeSlotCandidate(base::Background(), "npm", "/l", "@pellmor-io/cli@latest", stage);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with(c.err)) << r.error().Message();
    }
  }
}

TEST_F(RuntimeSlotUpdateTest, UpdatePublishesJournalFirstAndRestoresItOnFailure) {
  auto first = updateRuntimeSlot(base::Background(), account_, "v1.2.0", false, "");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(packArgs_, (std::vector<std::string>{"pack", "--ignore-scripts", "--json", "--pack-destination",
                                                 packArgs_[4], "@pellmor-io/cli@latest"}));
  EXPECT_EQ(first->Version, "1.2.3");
  EXPECT_TRUE(first->PriorVersion.empty());
  EXPECT_EQ(runtimeSlotState(account_.Home), "pending");
  EXPECT_FALSE(base::Lstat(packArgs_[4]));  // the staging folder is gone

  // Updating while that switch is still pending: its prior (none) stays the prior.
  version_ = "1.2.4";
  auto second = updateRuntimeSlot(base::Background(), account_, "", false, "npm");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE(readRuntimeSlotJournal(account_.Home).first.Prior);
  const auto journalBefore = pellmorbus::testing::ReadFileOrEmpty(runtimeSlotJournalPath(account_.Home));

  // Failures after the staging journal put the journal back byte for byte.
  version_ = "1.2.5";
  probeErr_ = base::Error::New("did not start");
  auto probed = updateRuntimeSlot(base::Background(), account_, "", false, "npm");
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().Message(), "runtime slot launch probe failed: did not start");
  EXPECT_EQ(pellmorbus::testing::ReadFileOrEmpty(runtimeSlotJournalPath(account_.Home)), journalBefore);
  probeErr_ = {};
  auto below = updateRuntimeSlot(base::Background(), account_, "1.3.0", false, "npm");
  ASSERT_FALSE(below);
  EXPECT_TRUE(base::Is(below.error(), ErrRuntimeSlotBelowMinimum));
  EXPECT_EQ(readRuntimeSlotPointer(account_.Home).first, *second);
  auto invalid = updateRuntimeSlot(base::Background(), account_, "1.2", false, "npm");
  ASSERT_FALSE(invalid) << "an invalid minimum was accepted";
  EXPECT_EQ(invalid.error().Message().rfind("invalid runtime slot minimum \"1.2\": ", 0), 0u)
      << invalid.error().Message();
}

TEST_F(RuntimeSlotUpdateTest, AutomaticUpdateRefusesTheRolledBackVersion) {
  ASSERT_FALSE(ensureRuntimeSlotRoot(account_.Home));
  runtimeSlotJournal rolled;
  rolled.AttemptKey = "k";
  rolled.Phase = "rolled_back";
  rolled.StartedAt = rolled.RolledBackAt = base::Now();
  rolled.LastRolledBackVersion = "1.2.3";
  ASSERT_FALSE(writeRuntimeSlotJournal(account_.Home, rolled));
  auto automatic = updateRuntimeSlot(base::Background(), account_, "", true, "npm");
  ASSERT_FALSE(automatic);
  EXPECT_TRUE(base::Is(automatic.error(), ErrRuntimeSlotRestageRefused));
  EXPECT_EQ(runtimeSlotState(account_.Home), "rolled_back");
  auto manual = updateRuntimeSlot(base::Background(), account_, "", false, "npm");
  ASSERT_TRUE(manual) << manual.error().Message();
  EXPECT_EQ(readRuntimeSlotJournal(account_.Home).first.LastRolledBackVersion, "1.2.3");
}

TEST_F(RuntimeSlotUpdateTest, Commands) {
  base::ScopedOverride policy(pellmorbus::fetchForegroundCLIVersion,
                              [](const base::Context&, std::string_view, std::string_view, std::string_view,
                                 std::string_view) {
                                return base::Result<pellmorbus::CLIVersionPolicy>(
                                    pellmorbus::CLIVersionPolicy{"1.0.0", "1.2.3", "production"});
                              });
  EXPECT_EQ(runRuntimeSlot({}).Message(), "usage: pellmor runtime slot enable|update|status|disable");
  EXPECT_EQ(runRuntimeSlot({"status", "x"}).Message(), "pellmor runtime slot status does not accept arguments");
  EXPECT_EQ(runRuntimeSlot({"update"}).Message(), "runtime slot is not enabled; use `pellmor runtime slot enable`");
  EXPECT_TRUE(packArgs_.empty());

  json status = Printed([] { return runRuntimeSlot({"status"}); });
  EXPECT_EQ(status["pointer_state"], "disabled");
  EXPECT_EQ(status["runtime_version"], nullptr);
  EXPECT_FALSE(base::Lstat(runtimeSlotRoot(account_.Home)));

  json enabled = Printed([] { return runRuntimeSlot({"enable", "--npm", "npm"}); });
  EXPECT_EQ(enabled["pointer_state"], "pending");
  EXPECT_EQ(enabled["runtime_version"], "1.2.3");
  EXPECT_EQ(enabled["version_note"],
            "pellmor version reports the launcher; runtime slot status is the runtime source of truth");
  EXPECT_EQ(runRuntimeSlot({"enable"}).Message(), "runtime slot is already enabled; use `pellmor runtime slot update`");
  EXPECT_EQ(Printed([] { return runRuntimeSlot({"status"}); })["pointer_state"], "pending");

  json disabled = Printed([] { return runRuntimeSlot({"disable"}); });
  EXPECT_EQ(disabled["pointer_state"], "disabled");
  EXPECT_EQ(runtimeSlotState(account_.Home), "disabled");

  base::ScopedOverride unreachable(pellmorbus::fetchForegroundCLIVersion,
                                   [](const base::Context&, std::string_view, std::string_view, std::string_view,
                                      std::string_view) {
                                     return base::Result<pellmorbus::CLIVersionPolicy>(
                                         std::unexpected(base::Error::New("timeout")));
                                   });
  EXPECT_EQ(runRuntimeSlot({"enable"}).Message(), "could not consult the account CLI version policy: timeout");
}

// `runtime slot enable` of the release copy against the fake npm (`npm pack`
// copies a prepared archive) and the fake service's policy.
class RuntimeSlotProgramTest : public ReleaseProgramTest {
 protected:
  // The fake npm's 1.4.0 package answering the candidate's launch probe (its
  // `bus health` in a throw-away home) and `version`; path_ with the fake
  // first.
  void SetUp() override {
    ReleaseProgramTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(PutFakeNpmFirstOnPath());
    ASSERT_NO_FATAL_FAILURE(WritePackage());
    npm_.Set("pellmor-bus-health.json", R"({"ok":true,"version":"1.4.0"})");
    npm_.Set("version", "1.4.0");
  }

  // The 1.4.0 package that `npm pack` answers, whose runtime binary is the
  // fake npm program.
  void WritePackage() {
    const std::string target = *pellmorsupervisor::RuntimeTargetName();
    WriteArchive(npm_.StateDir() + "/pack.tgz",
                 {{"package/package.json", nlohmann::json{{"name", "@pellmor-io/cli"}, {"version", "1.4.0"}}.dump()},
                  {"package/dist/" + target, pellmorbus::testing::ReadFileOrEmpty(PELLMOR_FAKE_NPM_PROGRAM)}});
  }
};

TEST_F(RuntimeSlotProgramTest, EnableFillsTheSlotFromNpmPackAndStatusReportsItPending) {
  svc_->CLIVersion().Set("1.2.0", "1.4.0");
  const std::map<std::string, std::string> env = {
      {"PATH", path_}, {"PELLMOR_IO_BASE_URL", svc_->BaseURL()}, {"PELLMOR_IO_SKIP_VERSION_CHECK", "1"}};
  ASSERT_EQ(Run({"bus", "init"}, env).code, 0);
  auto enabled = Run({"runtime", "slot", "enable"}, env);
  ASSERT_EQ(enabled.code, 0) << enabled.err;
  EXPECT_EQ(enabled.Out()["pointer_state"], "pending");
  EXPECT_EQ(enabled.Out()["runtime_version"], "1.4.0");
  EXPECT_EQ(enabled.Out()["launcher_version"], PELLMOR_RELEASE_FIXTURE_VERSION);
  bool packed = false;
  for (const auto& r : npm_.Runs()) {
    if (r.argv.size() > 3 && r.argv[2] == "pack") {
      packed = true;
      EXPECT_EQ(r.argv[3], "--ignore-scripts");
    }
  }
  EXPECT_TRUE(packed);
  EXPECT_TRUE(base::Lstat(*runtimeSlotBinaryPath(home_, "1.4.0")));
  auto again = Run({"runtime", "slot", "enable"}, env);
  EXPECT_NE(again.err.find("runtime slot is already enabled; use `pellmor runtime slot update`"), std::string::npos)
      << again.err;
}

// The minimum-version gate of a slot process: the account's slot holds a copy
// of the release program (1.2.0), the policy asks for 1.4.0. A gated command
// dispatches into the slot, whose gate updates the slot (not the global
// launcher) through `npm pack` and re-executes the command on the fresh slot
// binary with an attempt and the gate's re-exec mark.
TEST_F(RuntimeSlotProgramTest, TheGateOfASlotProcessUpdatesTheSlotAndContinuesThere) {
  svc_->CLIVersion().Set("1.4.0", "1.4.0");
  npm_.Set("pellmor-messages-list.json", R"({"messages":[]})");
  const std::map<std::string, std::string> env = {{"PATH", path_}, {"PELLMOR_IO_BASE_URL", svc_->BaseURL()}};
  ASSERT_EQ(Run({"bus", "init"}, env).code, 0);
  // The slot: a copy of the release program, ready.
  ASSERT_FALSE(ensureRuntimeSlotRoot(home_));
  auto pointer = testing::InstallSlotBinary(runtimeSlotRoot(home_), PELLMOR_RELEASE_FIXTURE_VERSION,
                                            PELLMOR_RELEASE_FIXTURE_BINARY);
  ASSERT_TRUE(pointer) << pointer.error().Message();
  ASSERT_FALSE(writeRuntimeSlotPointer(home_, *pointer));

  auto out = Run({"messages", "list"}, env);
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_NE(out.err.find("A required Pellmor account runtime update is available: 1.2.0 \u2192 1.4.0 (or newer)."),
            std::string::npos)
      << out.err;
  EXPECT_NE(out.err.find("Updating this account's runtime slot without changing the global launcher\u2026"),
            std::string::npos);
  EXPECT_EQ(out.Out(), (nlohmann::json{{"messages", nlohmann::json::array()}}));
  bool packed = false, installedGlobally = false;
  const pellmorbus::testing::FakeNpmRun* fresh = nullptr;
  const auto runs = npm_.Runs();
  for (const auto& r : runs) {
    if (r.argv.size() > 2 && r.argv[2] == "pack") packed = true;
    if (r.argv.size() > 2 && r.argv[2] == "install") installedGlobally = true;
    if (r.name.starts_with("pellmor") && r.argv.size() >= 3 && r.argv[1] == "messages") fresh = &r;
  }
  EXPECT_TRUE(packed);
  EXPECT_FALSE(installedGlobally);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->argv[2], "list");
  EXPECT_TRUE(base::Lstat(*runtimeSlotBinaryPath(home_, "1.4.0")));
  EXPECT_EQ(EnvValues(*fresh, "PELLMOR_IO_VERSION_REEXEC"), std::vector<std::string>{"1"});
  const std::vector<std::string> attempts = EnvValues(*fresh, "PELLMOR_IO_RUNTIME_SLOT_ATTEMPT");
  const std::string attempt = attempts.empty() ? "" : attempts.back();
  EXPECT_FALSE(attempt.empty());
  EXPECT_EQ(attempt.size(), 32u);
}

}  // namespace
}  // namespace pellmor::cmd
