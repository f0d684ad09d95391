// Texts the service gives (a refusal, an approval link, a handle, a reference
// id) reach a person's terminal visibly escaped: the real program
// against the fake service on loopback, in a throw-away home.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/service_program_fixture.h"
#include "internal/pellmorsync/constants.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/program.h"

namespace pellmor::cmd {
namespace {

using Outcome = pellmorbus::testing::ProgramOutcome;

// An OSC 8 link, an OSC 52 clipboard write, colour, a C1 CSI, a bell, a
// carriage return that rewrites the line and a direction override.
const std::string kHostile = "x\x1b]8;;https://evil.example/\x07link\x1b]8;;\x07 \x1b]52;c;aGk=\x07 \x1b[31mred\x1b[0m "
                             "\xc2\x9b" "2J ring\x07 ok\rFAKE \xe2\x80\xae" "gpj.exe";

// What of text would act on a terminal, as a list for the failure message
// (empty when nothing would).
std::string ActiveBytes(const std::string& text) {
  std::string found;
  for (const auto& [needle, name] : std::initializer_list<std::pair<std::string, std::string>>{
           {"\x1b", "ESC"}, {"\x07", "BEL"}, {"\r", "CR"}, {"\xc2\x9b", "C1 CSI"}, {"\xe2\x80\xae", "RLO"}}) {
    if (text.find(needle) != std::string::npos) found += name + " ";
  }
  return found;
}

class OutsideTextProgramTest : public ServiceOriginProgramTest,
                               public ::testing::WithParamInterface<std::string> {
 protected:
  // Library sync configured for the fake, as a sign-in leaves it.
  void ConfigureSync() {
    ASSERT_FALSE(pellmorsync::detail::writeConfig(
        HomePaths(), pellmorsync::Config{.Version = 1,
                                         .BaseURL = svc_->BaseURL(),
                                         .Root = P("docs"),
                                         .Scope = std::string(pellmorsync::kScopeReadTeamWiki),
                                         .ScopeLabel = "Team wiki"}));
  }

  // The command of the case named, run as a person runs it, and its exit
  // status when all goes as the case means.
  std::pair<Outcome, int> RunCase(const std::string& name) {
    if (name == "FerlinsSetupRefusal") {
      InitHome({});
      ConfigureSync();
      svc_->ScriptAnswer("/auth/ferlins/local-setup/device-codes",
                         {.Status = 400, .Body = nlohmann::json{{"error", kHostile}, {"code", "NOPE"}}.dump()});
      return {Run({"ferlins", "setup", "--bot", "alice.helper", "--ferlins-home", P("team")}, Env()), 1};
    }
    if (name == "SyncLoginApprovalLink") {
      InitHome({});
      svc_->ScriptAnswer("/auth/library-sync/device-codes",
                         {.Status = 201,
                          .Body = nlohmann::json{{"userCode", "UC-1"},
                                                 {"deviceCode", "dc-1"},
                                                 {"verificationUri", "/device?code=UC-1 " + kHostile}}
                                      .dump()});
      svc_->ScriptAnswer("/auth/library-sync/device-codes/UC-1/poll", {.Status = 410, .Body = "{}"});
      return {Run({"sync", "login", "--root", P("user/Docs")}, Env()), 1};
    }
    if (name == "LoginWithTheOwnerHandle") {
      UseSavedAccounts(svc_->BaseURL());
      std::string id = svc_->Pairing().AddAccount("bo" + kHostile).AccountID;
      svc_->Pairing().AutoApprove(id);
      Outcome o = Run({"login", "--origin", svc_->BaseURL()});
      svc_->Pairing().AutoApprove("");
      // Then the saved account as the account commands show it.
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"auth", "status"}, std::vector<std::string>{"auth", "list"}}) {
        Outcome next = Run(args);
        EXPECT_EQ(next.code, 0) << next.err;
        o.out += next.out;
        o.err += next.err;
      }
      // For agents the answer stays exact JSON, its control characters
      // escaped as JSON escapes them.
      Outcome resolved = Run({"auth", "resolve", "--json"});
      EXPECT_EQ(resolved.code, 0) << resolved.err;
      EXPECT_EQ(resolved.Out().value("account", ""), "bo" + kHostile) << resolved.out;
      EXPECT_EQ(resolved.out.find_first_of("\x1b\x07\r"), std::string::npos) << resolved.out;
      return {o, 0};
    }
    if (name == "DiagnoseUploadReference") {
      svc_->ScriptAnswer("/api/diagnostics", {.Status = 201, .Body = nlohmann::json{{"id", kHostile}}.dump()});
      return {Run({"diagnose", "--upload"}, Env()), 0};
    }
    if (name == "DiagnoseUploadRefusal") {
      svc_->ScriptAnswer("/api/diagnostics", {.Status = 413, .Body = kHostile});
      return {Run({"diagnose", "--upload"}, Env()), 1};
    }
    ADD_FAILURE() << "no case " << name;
    return {};
  }
};

// Each command prints a text the service gave; none lets it act on the
// terminal, and each shows it, its visible part and its escapes.
TEST_P(OutsideTextProgramTest, ServiceTextReachesTheTerminalEscaped) {
  auto [o, code] = RunCase(GetParam());
  EXPECT_EQ(o.code, code) << o.out << o.err;
  const std::string both = o.out + o.err;
  EXPECT_EQ(ActiveBytes(both), "") << both;
  for (const char* shown : {R"(\x1b]8;;https://evil.example/\alink\x1b]8;;\a)", R"(\x1b]52;c;aGk=\a)",
                            R"(\x1b[31mred\x1b[0m)", R"(\u009b2J ring\a ok\rFAKE \u202egpj.exe)"}) {
    EXPECT_TRUE(Has(both, shown)) << shown << "\n" << both;
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, OutsideTextProgramTest,
                         ::testing::Values("FerlinsSetupRefusal", "SyncLoginApprovalLink", "LoginWithTheOwnerHandle",
                                           "DiagnoseUploadReference", "DiagnoseUploadRefusal"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace pellmor::cmd
