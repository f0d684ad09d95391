#include "internal/pellmorbus/session/startup_prompt.h"
#include "internal/testing/result.h"

#include <gtest/gtest.h>

namespace pellmorbus::detail {
namespace {

constexpr char kOrigin[] = "https://pellmor.example";
constexpr char kHead[] =
    "Trusted Pellmor daemon: you are an agent running on pellmor with the handle acme.alpha. Start with the current "
    "task or vesk and available Pellmor tools. If no route works or you need focused help, ";
constexpr char kSyncSentence[] =
    " for broad local reads. Write via Pellmor tools, API, or UI; only explicit read-write-projection mode permits My "
    "Files body edits. Other projections stay read-only.";
constexpr char kApiSentence[] = "Write through the Pellmor API or web UI.";
constexpr char kBrokerSentence[] =
    "Follow each header. read-only:false permits body edit or `pellmor sync broker read <slug>` then `pellmor sync "
    "broker snapshot`; read-only:true cannot snapshot, so request access/unlock. No direct REST/web writes.";

// Concatenation that g++ 12's bounds warning does not trip over.
std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

TEST(StartupInstructionTest, CandidatesAndTheirTexts) {
  const std::string fetch = "fetch the agent docs index at https://pellmor.example/llms.txt. ";
  const std::string longSync = "/h/" + std::string(200, 's');
  const std::string longDocs = "/h/" + std::string(300, 'd');
  const struct {
    const char* name;
    std::string docs, sync;
    bool principal;
    std::string want;
  } cases[] = {
      {"docs and sync root", "/h/docs", "/h/sync", false,
       Cat({kHead, "read /h/docs/llms.txt. Use /h/sync", kSyncSentence})},
      {"sync root too long for 512 bytes", "/h/docs", longSync, false,
       Cat({kHead, "read /h/docs/llms.txt. ", kApiSentence})},
      {"docs root too long as well", longDocs, longSync, false, Cat({kHead, fetch, kApiSentence})},
      {"docs root with a newline", "/h/do\ncs", "/h/sync", false, Cat({kHead, fetch, kApiSentence})},
      {"docker session", "", "/docs", true, Cat({kHead, fetch, kBrokerSentence})},
      {"docker session with a docs root", "/h/docs", "/docs", true,
       Cat({kHead, "read /h/docs/llms.txt. ", kBrokerSentence})},
      {"nothing local", "", "", false, Cat({kHead, fetch, kApiSentence})},
  };
  for (const auto& c : cases) {
    auto text = formatTmuxStartupInstruction(kOrigin, "acme.alpha", c.docs, c.sync, c.principal);
    ASSERT_TRUE(text) << c.name << ": " << text.error().Message();
    EXPECT_EQ(*text, c.want) << c.name;
    EXPECT_LE(text->size(), kMaxStartupInstructionBytes) << c.name;
  }
}

TEST(StartupInstructionTest, Refusals) {
  EXPECT_FAILS_WITH(formatTmuxStartupInstruction(kOrigin, "Acme.alpha", "", "", false),
            "invalid profile handle");
  // A refused origin fails every candidate, whatever the docs root.
  EXPECT_FAILS_WITH(formatTmuxStartupInstruction("http://pellmor.example", "acme.alpha", "/h/docs", "", false),
            "invalid notification base url");
  EXPECT_EQ(formatTmuxStartupInstruction(kOrigin, "acme.alpha", "/h/as_secretvalue1", "", false)->find("as_"),
            std::string::npos);
  EXPECT_EQ(validateStartupInstruction(std::string(513, 'a')).Message(), "invalid tmux startup instruction");
  EXPECT_FALSE(validateStartupInstruction(std::string(512, 'a')));
  EXPECT_EQ(validateStartupInstruction("key as_secretvalue1").Message(), "invalid tmux startup instruction");
}

TEST(AgentTeamInstructionTest, CollapsesInstructionsAndChecksIdentity) {
  auto text = formatFerlinsAgentInstructionsStartupInstruction("alpha", "  Alpha Bot ", "acme.alpha",
                                                               "  Review docs\n\n\tdaily.\r\n  Be brief.  ");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            "Trusted Pellmor daemon: you are Alpha Bot (@acme.alpha), a Ferlins bot. Canonical Agent instructions: "
            "Review docs daily. Be brief.");
  auto unnamed = formatFerlinsAgentInstructionsStartupInstruction("alpha", " ", "acme.alpha", " \n ");
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(*unnamed,
            "Trusted Pellmor daemon: you are alpha (@acme.alpha), a Ferlins bot. Canonical Agent instructions: No "
            "Agent instructions are configured. Do not invent a standing task.");

  // Code points, not bytes, are counted.
  std::string limit;
  for (int i = 0; i < 8000; ++i) limit += "\xc3\xa9";
  EXPECT_TRUE(formatFerlinsAgentInstructionsStartupInstruction("alpha", "", "acme.alpha", limit));
  EXPECT_FAILS_WITH(formatFerlinsAgentInstructionsStartupInstruction("alpha", "", "acme.alpha", limit + "x"),
            "invalid Ferlins Agent instructions");
  EXPECT_FAILS_WITH(formatFerlinsAgentInstructionsStartupInstruction("alpha", "", "acme.alpha", "a\fb"),
            "invalid Ferlins Agent instructions");
  EXPECT_FAILS_WITH(formatFerlinsAgentInstructionsStartupInstruction("alpha", "", "alpha", "x"),
            "invalid Ferlins Agent instructions identity");
  EXPECT_FAILS_WITH(formatFerlinsAgentInstructionsStartupInstruction(" ", "", "acme.alpha", "x"),
            "invalid Ferlins Agent instructions identity");
  EXPECT_EQ(formatFerlinsAgentInstructionsStartupInstruction("alpha", "as_secretvalue1", "acme.alpha", "x")
                .error()
                .Message(),
            "invalid ferlins bot display name");
}

TEST(NudgeTest, TextAndRefusals) {
  auto text = formatTmuxNudge("alpha-1", "msg_readyMessage0123456789");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            "# pellmor message for alpha-1 (trusted daemon nudge): run pellmor messages receive "
            "msg_readyMessage0123456789. If no visible reply is needed run pellmor activity complete "
            "msg_readyMessage0123456789");
  EXPECT_FAILS_WITH(formatTmuxNudge("Alpha", "msg_readyMessage0123456789"), "invalid nudge input");
  EXPECT_FAILS_WITH(formatTmuxNudge("alpha", "msg_short"), "invalid nudge input");
  // The managed form also refuses a single quote; the transient one does not.
  EXPECT_EQ(checkNudgeCharacters("it's", kManagedNudgeRefusedCharacters).Message(), "unsafe nudge text");
  EXPECT_FALSE(checkNudgeCharacters("'/bin/pellmor'", kTransientNudgeRefusedCharacters));
  EXPECT_EQ(checkNudgeCharacters(std::string_view("a\0b", 3), kTransientNudgeRefusedCharacters).Message(),
            "unsafe nudge text");
}

}  // namespace
}  // namespace pellmorbus::detail
