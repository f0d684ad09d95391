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

class DocsSkillProgramTest : public ServiceProgramTest {
 protected:
  void SetUp() override {
    ServiceProgramTest::SetUp();
    lib_.emplace(*svc_);
    assets_.emplace(*svc_);
  }
  std::optional<pellmorbus::testing::FakeLibraryDocs> lib_;
  std::optional<pellmorbus::testing::FakeSkillAssets> assets_;
};

TEST_F(DocsSkillProgramTest, CreateFromStandardInputAndImportATree) {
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
  EXPECT_TRUE(Has(imported.out, "Imported as acme.alpha: 2 doc(s) created (0 skipped), 1 folder(s) created (0 skipped).\n"))
      << imported.out;
  EXPECT_EQ(lib_->Paths(), (std::vector<std::string>{"From stdin", "one", "sub", "sub/two"}));

  // A failure prints the summary first, then ends with status 1.
  Put("notes/three.md", "# three\n");
  lib_->ScriptCreate(4, {.Status = 500, .Body = "down"});
  ProgramOutcome failed = Run({"docs", "import", P("notes"), "--profile", "acme.alpha", "--json"}, Env());
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.Out()["failed"], nlohmann::json({"doc three.md: HTTP 500 down"})) << failed.out;
  EXPECT_TRUE(Has(failed.err, "1 item(s) failed to import (re-run to retry; already-imported items are skipped)"))
      << failed.err;
}

TEST_F(DocsSkillProgramTest, SkillInstallIntoAFoundAgent) {
  ASSERT_FALSE(base::MkdirAll(P("user/.cursor"), 0755));
  assets_->Set("/pellmor.SKILL.md", "---\nname: pellmor\n---\n<!-- pellmor-skill -->\n");
  ProgramOutcome o = Run({"skill", "install", "--home", P("user"), "--base-url", svc_->BaseURL()}, Env());
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.Out(), nlohmann::json::parse(R"({"ok":true,"installed":[")" + P("user/.cursor/skills/pellmor/SKILL.md") +
                                           R"("]})"));
  ProgramOutcome usage = Run({"skill"}, Env());
  EXPECT_EQ(usage.code, 1);
  EXPECT_TRUE(Has(usage.err, "usage: pellmor skill install [--base-url URL]\n       pellmor skill register-codex-home"))
      << usage.err;
}

}  // namespace
}  // namespace pellmor::cmd
