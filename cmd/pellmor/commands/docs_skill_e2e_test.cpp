// `pellmor docs create`, `docs import` and `skill install` run as the real
// program against the fake service.
#include <fcntl.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/service_program_fixture.h"
#include "internal/base/sys.h"
#include "internal/testing/fake_service_docs.h"
#include "internal/testing/fake_service_skills.h"
#include "internal/testing/program.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::ProgramOutcome;

// Runs the real program with two fakes, a document library and a skill asset store, attached to
// the one service the base fixture provides. Tests point the program at that service through
// --base-url or a profile's base_url, then check both what it printed and what the fakes recorded.
// GoogleTest builds a new fixture for each test, so documents and requests never carry over
// between tests, though they do add up within one.
class DocsSkillProgramTest : public ServiceProgramTest {
 protected:
  void SetUp() override {
    ServiceProgramTest::SetUp();
    // The base SetUp has to come first, because both fakes are built from *svc_.
    lib_.emplace(*svc_);
    assets_.emplace(*svc_);
  }
  // Optional, so that construction can wait for SetUp. As members of the derived class, the fakes
  // are destroyed before the base's own members.
  std::optional<pellmorbus::testing::FakeLibraryDocs> lib_;
  std::optional<pellmorbus::testing::FakeSkillAssets> assets_;
};

TEST_F(DocsSkillProgramTest, CreateFromStandardInputAndImportATree) {
  // The "-" argument takes the document from standard input. Its title comes from the heading,
  // which also stays in the stored Markdown.
  ProgramOutcome created = RunWithInput({"docs", "create", "-", "--anonymous", "--base-url", svc_->BaseURL()}, "# From stdin\n");
  ASSERT_EQ(created.code, 0) << created.err;
  EXPECT_TRUE(Has(created.out, "Created \"From stdin\" (doc_1) anonymously\n")) << created.out;
  EXPECT_TRUE(Has(created.out, "Access token: dat_doc_1\n")) << created.out;
  ASSERT_EQ(lib_->Docs().size(), 1u);
  EXPECT_EQ(lib_->Docs()[0].Markdown, "# From stdin\n");

  pellmorbus::testing::FixtureAgent alpha{.handle = "acme.alpha", .bot_name = "alpha"};
  alpha.base_url = svc_->BaseURL();
  InitHome({alpha});
  lib_->AddAgent(alpha.Secret(), alpha.handle);
  ASSERT_FALSE(base::MkdirAll(P("notes/sub"), 0700));
  Put("notes/one.md", "# one\n");
  Put("notes/sub/two.md", "# two\n");
  ProgramOutcome imported = Run({"docs", "import", P("notes"), "--profile", "acme.alpha"}, Env());
  ASSERT_EQ(imported.code, 0) << imported.err;
  // The imported directory itself is not counted as a folder: notes holds one.md and sub/two.md,
  // which gives two documents and one folder.
  EXPECT_TRUE(Has(imported.out, "Imported as acme.alpha: 2 doc(s) created (0 skipped), 1 folder(s) created (0 skipped).\n"))
      << imported.out;
  // "From stdin" is still there from the anonymous create above. Imported names lose their .md
  // ending and are relative to notes.
  EXPECT_EQ(lib_->Paths(), (std::vector<std::string>{"From stdin", "one", "sub", "sub/two"}));

  // A failure prints the summary first, then ends with status 1.
  Put("notes/three.md", "# three\n");
  // Counts document creates over the whole test: standard input was 1, one.md and two.md were 2
  // and 3. The second import skips those two, so three.md is create 4 and gets the 500.
  lib_->ScriptCreate(4, {.Status = 500, .Body = "down"});
  ProgramOutcome failed = Run({"docs", "import", P("notes"), "--profile", "acme.alpha", "--json"}, Env());
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.Out()["failed"], nlohmann::json({"doc three.md: HTTP 500 down"})) << failed.out;
  EXPECT_TRUE(Has(failed.err, "1 item(s) failed to import (re-run to retry; already-imported items are skipped)"))
      << failed.err;
}

// `docs import` has no anonymous form, so its refusals name only what it
// accepts: without --profile, the home's profiles to pass (or where one
// comes from); with another host's --base-url, the way back. Every flag a
// refusal suggests is one the command takes.
TEST_F(DocsSkillProgramTest, ImportRefusalsSuggestOnlyItsOwnFlags) {
  ASSERT_FALSE(base::MkdirAll(P("vault"), 0700));
  Put("vault/one.md", "# one\n");
  const std::string refusal =
      "pellmor docs import needs a registered --profile <handle> (anonymous import is not supported; docs must land "
      "in your Library): ";
  InitHome({});
  ProgramOutcome none = Run({"docs", "import", P("vault")}, Env());
  EXPECT_EQ(none.code, 1);
  EXPECT_TRUE(Has(none.err, refusal + "this home has no agent profile yet; connect a bot with `pellmor ferlins setup "
                                      "--bot <owner>.<bot>`, then pass its handle\n"))
      << none.err;

  pellmorbus::testing::FixtureAgent alpha{.handle = "acme.alpha", .bot_name = "alpha"};
  pellmorbus::testing::FixtureAgent beta{.handle = "acme.beta", .bot_name = "beta"};
  // Both profiles belong to the fake's host, so the --base-url given further down is a real
  // mismatch.
  alpha.base_url = beta.base_url = svc_->BaseURL();
  ASSERT_FALSE(pellmorbus::testing::WriteFixtureAgents(HomePaths(), {alpha, beta}));
  // The second run shows that a refusal leaves nothing behind that changes the next answer.
  for (int run = 0; run < 2; ++run) {
    ProgramOutcome named = Run({"docs", "import", P("vault"), "--dry-run"}, Env());
    EXPECT_EQ(named.code, 1);
    EXPECT_TRUE(Has(named.err, refusal + "pass one of this home's agent profiles: acme.alpha, acme.beta\n")) << named.err;
  }
  ProgramOutcome elsewhere =
      Run({"docs", "import", P("vault"), "--profile", "acme.alpha", "--base-url", "https://other.example"}, Env());
  EXPECT_EQ(elsewhere.code, 1);
  EXPECT_TRUE(Has(elsewhere.err, "--base-url must match profile \"acme.alpha\" base_url " + svc_->BaseURL() +
                                     "; leave --base-url out, or pass a profile of that host\n"))
      << elsewhere.err;
  for (const ProgramOutcome* o : {&none, &elsewhere}) {
    // The refusal does contain the words "anonymous import", so the search is for the flag with
    // its dashes.
    EXPECT_FALSE(Has(o->err, "--anonymous")) << o->err;
  }
  // Covers every run above: each refusal came before any library request, and the vault gained no
  // file.
  EXPECT_TRUE(lib_->Requests().empty());
  EXPECT_EQ(List("vault"), std::vector<std::string>{"one.md"});
}

TEST_F(DocsSkillProgramTest, SkillInstallIntoAFoundAgent) {
  // An existing .cursor directory under --home is enough for the agent to be found.
  ASSERT_FALSE(base::MkdirAll(P("user/.cursor"), 0755));
  assets_->Set("/pellmor.SKILL.md", "---\nname: pellmor\n---\n<!-- pellmor-skill -->\n");
  ProgramOutcome o = Run({"skill", "install", "--home", P("user"), "--base-url", svc_->BaseURL()}, Env());
  ASSERT_EQ(o.code, 0) << o.err;
  // Compares the whole object, so an install into any second place would fail here too.
  EXPECT_EQ(o.Out(), nlohmann::json::parse(R"({"ok":true,"installed":[")" + P("user/.cursor/skills/pellmor/SKILL.md") +
                                           R"("]})"));
  ProgramOutcome usage = Run({"skill"}, Env());
  EXPECT_EQ(usage.code, 1);
  EXPECT_TRUE(Has(usage.err, "usage: pellmor skill install [--base-url URL]\n       pellmor skill register-codex-home"))
      << usage.err;
}

}  // namespace
}  // namespace pellmor::cmd
