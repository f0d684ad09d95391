#include "internal/pellmorbus/docs/skill_install.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_skills.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

using testing::ErrorText;

const std::string kSkillBody = "---\nname: pellmor\n---\n<!-- pellmor-skill -->\nUse pellmor.\n";
const std::string kListenBody = "---\nname: listen\n---\n<!-- pellmor-codex-listen-skill -->\nListen.\n";

class SkillInstallTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* v : {"CLAUDE_CONFIG_DIR", "CLAUDE_CODE_SESSION_ID", "CODEX_HOME"}) UnsetEnv(v);
    auto svc = testing::FakeService::Start();
    ASSERT_TRUE(svc);
    svc_ = std::move(*svc);
    assets_.emplace(*svc_);
    assets_->Set("/pellmor.SKILL.md", kSkillBody);
    assets_->Set("/codex-listen.SKILL.md", kListenBody);
    assets_->Set("/openclaw.SKILL.md", "<!-- pellmor-skill -->\nOpenClaw.\n");
    assets_->Set("/agents.md", "# Pellmor\n<!-- pellmor-agents-md -->\n");
  }
  void Dir(const std::string& rel) { ASSERT_FALSE(base::MkdirAll(P("user/" + rel), 0755)); }
  base::Result<skillInstallResult> Install(skillInstallOptions o = {}) {
    if (o.BaseURL.empty()) o.BaseURL = svc_->BaseURL() + "/";
    o.Home = P("user");
    return runSkillInstallWithOptions(o);
  }
  nlohmann::json Inventory() {
    auto data = base::ReadFile(P("user/.config/pellmor-io/codex-homes.json"));
    return data ? nlohmann::json::parse(*data) : nlohmann::json();
  }
  std::unique_ptr<testing::FakeService> svc_;
  std::optional<testing::FakeSkillAssets> assets_;
};

TEST_F(SkillInstallTest, FallbackAgentsMD) {
  auto r = Install();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(encodeSkillInstallResult(*r),
            "{\n  \"ok\": true,\n  \"installed\": null,\n  \"agents_md\": \"" + P("user/.agents/AGENTS.md") + "\"\n}\n");
  EXPECT_EQ(Get("user/.agents/AGENTS.md"), "# Pellmor\n<!-- pellmor-agents-md -->\n");
  ASSERT_TRUE(Install());
  EXPECT_EQ(assets_->Count("/agents.md"), 1u);

  Put("user/.agents/AGENTS.md", "my own notes\n", 0644);
  ASSERT_TRUE(Install());
  EXPECT_EQ(Get("user/.agents/AGENTS.md"), "my own notes\n\n# Pellmor\n<!-- pellmor-agents-md -->\n");

  // --codex-only without Codex writes nothing at all, not even the fallback.
  ASSERT_FALSE(base::RemoveAll(P("user/.agents")));
  size_t before = assets_->Total();
  r = Install({.CodexOnly = true});
  ASSERT_TRUE(r);
  EXPECT_EQ(encodeSkillInstallResult(*r), "{\n  \"ok\": true,\n  \"installed\": null\n}\n");
  EXPECT_FALSE(Exists("user/.agents"));
  EXPECT_EQ(assets_->Total(), before);
}

TEST_F(SkillInstallTest, TargetsAndConflicts) {
  Dir(".cursor");
  Dir(".gemini");
  Dir(".codex");
  Dir(".claude/skills/pellmor");
  Put("user/.claude/skills/pellmor/SKILL.md", "the user's skill\n", 0644);
  auto r = Install({.CodexListen = false});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Installed, (std::vector<std::string>{P("user/.codex/skills/pellmor/SKILL.md"),
                                                    P("user/.cursor/skills/pellmor/SKILL.md"),
                                                    P("user/.gemini/skills/pellmor/SKILL.md")}));
  EXPECT_EQ(r->Preserved, std::vector<std::string>{P("user/.claude/skills/pellmor/SKILL.md")});
  EXPECT_EQ(r->Conflicts, r->Preserved);
  EXPECT_EQ(Get("user/.claude/skills/pellmor/SKILL.md"), "the user's skill\n");
  EXPECT_FALSE(Exists("user/.codex/skills/listen"));
  EXPECT_EQ(assets_->Count("/pellmor.SKILL.md"), 1u);
  EXPECT_EQ(assets_->Count("/codex-listen.SKILL.md"), 0u);
  EXPECT_EQ(Get("user/.gemini/skills/pellmor/SKILL.md"), kSkillBody);
  auto inv = Inventory();
  EXPECT_EQ(inv["schema_version"], 1) << inv.dump();
  EXPECT_EQ(Perm("user/.config/pellmor-io/codex-homes.json"), 0600u);

  // A second run refreshes what is ours and still preserves the rest.
  assets_->Set("/pellmor.SKILL.md", kSkillBody + "v2\n");
  r = Install();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Installed.size(), 4u);  // codex pellmor, codex listen, cursor, gemini
  EXPECT_EQ(Get("user/.cursor/skills/pellmor/SKILL.md"), kSkillBody + "v2\n");
}

TEST_F(SkillInstallTest, CodexHomeThroughALink) {
  Dir("real-codex");
  ASSERT_FALSE(base::Symlink(P("user/real-codex"), P("user/codex-link")));
  SetEnv("CODEX_HOME", P("user/codex-link"));
  auto r = Install();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Installed, (std::vector<std::string>{P("user/real-codex/skills/pellmor/SKILL.md"),
                                                    P("user/real-codex/skills/listen/SKILL.md")}));
  EXPECT_EQ(Get("user/real-codex/skills/listen/SKILL.md"), kListenBody);
  std::string inv = Inventory().dump();
  EXPECT_NE(inv.find(P("user/real-codex")), std::string::npos) << inv;
  EXPECT_NE(inv.find(P("user/codex-link")), std::string::npos) << inv;

  std::vector<std::string> homes;
  ASSERT_FALSE(runSkillRegisterCodexHomeWithOptions(P("user"), [&](const std::vector<std::string>& h) {
    homes = h;
    return base::Error();
  }));
  EXPECT_EQ(homes.size(), 2u);
  UnsetEnv("CODEX_HOME");
  Dir(".codex");
  ASSERT_FALSE(runSkillRegisterCodexHomeWithOptions(P("user"), [&](const std::vector<std::string>& h) {
    homes = h;
    return base::Error();
  }));
  EXPECT_EQ(homes, std::vector<std::string>{P("user/.codex")});
}

TEST_F(SkillInstallTest, DownloadRulesAndFailures) {
  Dir(".cursor");
  assets_->Set("/pellmor.SKILL.md", "no marker here\n");
  EXPECT_EQ(ErrorText(Install()), "downloaded /pellmor.SKILL.md is missing its Pellmor ownership marker");
  EXPECT_FALSE(Exists("user/.cursor/skills/pellmor/SKILL.md"));

  std::string big = std::string(kSkillDownloadMaxBytes - kSkillBody.size(), 'x') + kSkillBody;
  assets_->Set("/pellmor.SKILL.md", big);
  ASSERT_TRUE(Install()) << ErrorText(Install());
  assets_->Set("/pellmor.SKILL.md", big + "y");
  EXPECT_EQ(ErrorText(Install()), "could not download /pellmor.SKILL.md: skill download from " + svc_->BaseURL() +
                                         "/pellmor.SKILL.md exceeds 1048576 bytes");
  assets_->Set("/pellmor.SKILL.md", kSkillBody);

  // Plain http only to loopback hosts; refused before any request.
  size_t before = assets_->Total();
  EXPECT_EQ(ErrorText(Install({.BaseURL = "http://skills.example"})),
            "could not download /pellmor.SKILL.md: skill downloads require HTTPS except on loopback development hosts");
  EXPECT_EQ(assets_->Total(), before);
  for (const auto& [url, ok] : std::vector<std::pair<std::string, bool>>{
           {"http://localhost:1234/x", true}, {"http://[::1]:9/x", true}, {"https://a.example/x", true},
           {"http://127.0.0.2/x", false}, {"https://u@a.example/x", false}, {"https://a.example/x#f", false},
           {"ftp://localhost/x", false}}) {
    auto u = base::ParseURL(url);
    EXPECT_EQ(!validateSkillDownloadURL(u ? std::optional<base::URL>(*u) : std::nullopt), ok) << url;
  }

  // Redirects stay on the origin, and ten requests are the most.
  auto other = testing::FakeService::Start();
  ASSERT_TRUE(other);
  testing::FakeSkillAssets otherAssets(**other);
  otherAssets.Set("/pellmor.SKILL.md", kSkillBody);
  std::string host = svc_->BaseURL().substr(std::string("http://").size());
  std::string otherHost = (*other)->BaseURL().substr(std::string("http://").size());
  assets_->Redirect("/pellmor.SKILL.md", (*other)->BaseURL() + "/pellmor.SKILL.md");
  EXPECT_EQ(ErrorText(Install()), "could not download /pellmor.SKILL.md: skill download redirect changed origin from " +
                                         host + " to " + otherHost);
  EXPECT_EQ(otherAssets.Count("/pellmor.SKILL.md"), 0u);
  assets_->Redirect("/pellmor.SKILL.md", "https://" + host + "/pellmor.SKILL.md");
  EXPECT_TRUE(ErrorText(Install()).find("skill download redirect changed origin") != std::string::npos);
  assets_->Redirect("/pellmor.SKILL.md", "/hop");
  assets_->RedirectRoute("/hop", "/hop");
  EXPECT_EQ(ErrorText(Install()), "could not download /pellmor.SKILL.md: too many redirects while downloading skill");
  EXPECT_EQ(assets_->Count("/hop"), 9u);
}

TEST_F(SkillInstallTest, AFailedInstallStillRecordsTheCodexHome) {
  Dir(".codex");
  assets_->Set("/codex-listen.SKILL.md", "unmarked\n");
  EXPECT_EQ(ErrorText(Install()), "downloaded /codex-listen.SKILL.md is missing its Pellmor ownership marker");
  EXPECT_NE(Inventory().dump().find(P("user/.codex")), std::string::npos);
}

}  // namespace
}  // namespace pellmorbus
