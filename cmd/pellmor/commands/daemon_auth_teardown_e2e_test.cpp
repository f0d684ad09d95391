// `__daemon-auth-teardown` of the real program on a throw-away home: each
// verb in the order an uninstall teardown uses them, with the caller's
// expectation on standard input.
#include <cctype>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/program_test_fixture.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/program.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

using Outcome = pellmorbus::testing::ProgramOutcome;
using nlohmann::json;

// Runs the hidden command as a child process against one temporary home, and checks its exit code,
// its output and what it leaves on disk. The helpers build a pairing, store it through the
// library, encode it as the JSON the command expects and feed that in as standard input. The
// single test is one long sequence over shared state: the pairing stored at the start blocks the
// seal, its deletion makes sealing possible, and the token from that seal feeds the later steps.
// Moving a step therefore changes what the following ones see.
const std::string kTeardownOrigin = "https://pellmor.example";

class DaemonAuthTeardownProgramTest : public PellmorProgramTest {
 protected:
  // The command with args and the given standard input.
  Outcome Teardown(const std::vector<std::string>& args, const std::string& input = "") {
    // Written on each call, even for empty input, so the redirect below finds a file and no step
    // reads the input of an earlier one.
    Put("stdin", input);
    // The shell takes the first word after the script as $0, here the binary, and the rest as
    // "$@", so arguments such as a lone space arrive unsplit. With exec the exit code is the
    // program's own.
    std::vector<std::string> line = {"-c", "exec \"$0\" __daemon-auth-teardown \"$@\" <\"$TEARDOWN_STDIN\"",
                                     PELLMOR_BINARY};
    line.insert(line.end(), args.begin(), args.end());
    return RunAs("/bin/sh", line, {{"TEARDOWN_STDIN", P("stdin")}});
  }
  // The token is derived from the id, so two ids differ in both: "daemon_a" gives
  // "dtok_daemon_a0123456789".
  pellmorbus::DaemonAuth Credential(const std::string& id) {
    return pellmorbus::DaemonAuth{.DaemonID = id, .Token = "dtok_" + id + "0123456789", .BaseURL = kTeardownOrigin,
                                  .Label = "box", .Capabilities = {"notifications"},
                                  .PairedAt = "2026-01-01T00:00:00Z"};
  }
  // Leaves out account_id and owner_handle, which Credential never sets; a test that fills them
  // must add them here.
  std::string Encode(const pellmorbus::DaemonAuth& a) {
    return json{{"daemon_id", a.DaemonID}, {"daemon_token", a.Token}, {"base_url", a.BaseURL},
                {"label", a.Label},        {"capabilities", a.Capabilities}, {"paired_at", a.PairedAt}}
        .dump();
  }
  // Built from the same origin and home that the command gets by flags, so library calls and child
  // process look at the same pairing.
  pellmorbus::Paths OriginPaths() {
    auto paths = pellmorbus::ResolvePathsForPrincipal(pellmorbus::Principal{.Origin = kTeardownOrigin, .Home = home_});
    EXPECT_TRUE(paths);
    return paths.value_or(pellmorbus::Paths{});
  }
  void Store(const pellmorbus::DaemonAuth& a) {
    // The result holds a bool, and both are checked: false without an error means the pairing was
    // not inserted.
    auto inserted = pellmorbus::InsertDaemonAuthForOriginIfAbsent(OriginPaths(), a);
    ASSERT_TRUE(inserted && *inserted) << (inserted ? "" : inserted.error().Message());
  }
  std::string SealPath() { return home_ + "/bus/daemon-auth.teardown-seal"; }
};

TEST_F(DaemonAuthTeardownProgramTest, VerbsInTeardownOrder) {
  ASSERT_EQ(Run({"bus", "init", "--home", home_}).code, 0);
  pellmorbus::DaemonAuth first = Credential("daemon_a");
  Store(first);
  std::vector<std::string> at = {"--home", home_, "--origin", kTeardownOrigin};
  // The verb has to come first, because the command takes its first argument as the operation and
  // parses flags only from the rest.
  auto verb = [&](const std::string& v) {
    std::vector<std::string> args = {v};
    args.insert(args.end(), at.begin(), at.end());
    return args;
  };

  // Arguments, in the order they are checked.
  struct Refusal {
    std::vector<std::string> args;
    std::string input;
    std::string message;
  } refusals[] = {
      {{}, "", "missing daemon auth teardown operation"},
      {{"bogus"}, "", "invalid daemon auth teardown arguments"},
      {{"bogus", "--home", " "}, "", "invalid daemon auth teardown arguments"},
      {{"seal", "--home", home_, "extra"}, "", "invalid daemon auth teardown arguments"},
      {{"bogus", "--home", home_}, "", "unknown daemon auth teardown operation \"bogus\""},
      {{"delete", "--home", home_}, "not json", "delete requires --origin"},
      {verb("delete"), "not json", "decode expected daemon auth: "},
      {verb("delete"), R"({"daemon_id":1})", "decode expected daemon auth: "},
  };
  // The rows pin precedence: "bogus" without a home fails on its arguments, as the verb is looked
  // up last, and delete without an origin fails before its bad input is decoded. No row reaches a
  // deletion, so the stored pairing survives.
  for (const Refusal& r : refusals) {
    Outcome o = Teardown(r.args, r.input);
    EXPECT_EQ(o.code, 1) << r.message;
    EXPECT_EQ(o.out, "") << r.message;
    EXPECT_NE(o.err.find(r.message), std::string::npos) << o.err;
  }

  // A home that still holds a pairing is not sealed.
  Outcome notSealed = Teardown(verb("seal"));
  // A refused seal is an answer with exit code 0, not an error.
  ASSERT_EQ(notSealed.code, 0) << notSealed.err;
  EXPECT_EQ(notSealed.out, "{\n  \"sealed\": false\n}\n");
  EXPECT_FALSE(base::Lstat(SealPath()));

  // Another daemon paired meanwhile: its pairing stays.
  pellmorbus::DaemonAuth stale = Credential("daemon_old");
  // Id and token both differ from the stored ones, so neither the exact nor the same-credential
  // deletion applies, and the pairing found afterwards is reported as changed.
  Outcome changed = Teardown(verb("delete"), Encode(stale));
  ASSERT_EQ(changed.code, 0) << changed.err;
  EXPECT_EQ(changed.Out(), json({{"credential_changed", true}, {"deleted", false}}));
  auto kept = pellmorbus::LoadDaemonAuthForOrigin(kTeardownOrigin, OriginPaths());
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->DaemonID, "daemon_a");

  // The stored one (a changed label still counts: same id and token), then
  // again once it is gone.
  pellmorbus::DaemonAuth relabelled = first;
  relabelled.Label = "renamed";
  // The second pass finds nothing stored and still reports deleted, so a caller may repeat the
  // step.
  for (const auto& expected : {relabelled, first}) {
    Outcome deleted = Teardown(verb("delete"), Encode(expected) + "\n");
    ASSERT_EQ(deleted.code, 0) << deleted.err;
    EXPECT_EQ(deleted.Out(), json({{"credential_changed", false}, {"deleted", true}}));
  }
  auto gone = pellmorbus::LoadDaemonAuthForOrigin(kTeardownOrigin, OriginPaths());
  // The outer check is that loading worked, the inner one that it found no pairing.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);

  // Seal the empty home; a second seal is refused while the first is fresh.
  Outcome sealed = Teardown(verb("seal"));
  ASSERT_EQ(sealed.code, 0) << sealed.err;
  json s = sealed.Out();
  ASSERT_EQ(s["sealed"], true) << sealed.out;
  std::string token = s["seal"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(pellmorbus::testing::ReadFileOrEmpty(SealPath()).find(token), 0u);
  Outcome twice = Teardown(verb("seal"));
  // Unlike the home with a pairing, which got "sealed": false, an existing seal is an error.
  EXPECT_EQ(twice.code, 1);
  EXPECT_NE(twice.err.find("daemon auth is sealed for teardown"), std::string::npos) << twice.err;

  // The added space and newline show that whitespace around the token is accepted.
  Outcome verified = Teardown(verb("verify"), " " + token + "\n");
  ASSERT_EQ(verified.code, 0) << verified.err;
  EXPECT_EQ(verified.Out(), json({{"verified", true}}));

  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A token without lowercase letters would equal its uppercase form, and the unseal below would
  // then lift the seal.
  ASSERT_NE(upper, token);
  // Wrong case, 62 characters instead of 64, and empty: each is refused for its form, and the seal
  // stays in place.
  for (const std::string& bad : {upper, token.substr(2), std::string()}) {
    Outcome o = Teardown(verb("unseal"), bad);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find("invalid daemon auth teardown seal"), std::string::npos) << o.err;
  }
  EXPECT_TRUE(base::Lstat(SealPath()));

  // Another teardown replaced the seal.
  std::string other(64, 'a');
  // The replacement is well formed, so the old token below fails on the comparison with the file
  // and not on its form. The call returns an error value, hence ASSERT_FALSE for success.
  ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(SealPath(), other, 0600));
  for (const char* v : {"verify", "unseal"}) {
    Outcome o = Teardown(verb(v), token);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find("daemon auth teardown seal changed"), std::string::npos) << o.err;
  }
  Outcome unsealed = Teardown(verb("unseal"), other);
  ASSERT_EQ(unsealed.code, 0) << unsealed.err;
  EXPECT_EQ(unsealed.Out(), json({{"unsealed", true}}));
  EXPECT_FALSE(base::Lstat(SealPath()));

  // The command is not in the usage text.
  Outcome usage = Run({"--help"});
  // Both streams are searched, so it does not matter where the help is printed.
  EXPECT_EQ((usage.out + usage.err).find("__daemon-auth-teardown"), std::string::npos);
}

}  // namespace
}  // namespace pellmor::cmd
