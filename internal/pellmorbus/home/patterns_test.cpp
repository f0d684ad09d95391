/*
 * Checks the secret detector and a sample of the compiled patterns against tables of texts with
 * expected answers. Tokens are put together from the shared prefix constants, so the cases follow
 * a change of prefix. Both tests use the one table from BusPatterns, and the rollout file name is
 * checked apart because its captured group matters too.
 */
#include "internal/pellmorbus/home/patterns.h"

#include <gtest/gtest.h>

#include "internal/pellmorbus/constants.h"

namespace pellmorbus {
namespace {

std::string Cap(std::string_view rest) { return std::string(kCapabilityPrefix) + std::string(rest); }

TEST(ContainsSecretValueTest, BoundaryRule) {
  const std::string agent = std::string(kAgentSecretPrefix) + "abc123";
  // A key token needs a "_" with text on both sides after its prefix; the "noseparator" case lacks
  // it.
  const std::string key = std::string(kKeyTokenPrefix) + "id.1_secret";
  const std::string cap = Cap("abcdefghijklmnopqrstuvwx");
  // In the case with a final full stop, the dot is outside the agent token's own characters and so
  // serves as its closing boundary.
  struct Case {
    std::string text;
    bool secret;
  } cases[] = {
      {agent, true},
      {"x" + agent, false},  // the prefix ends a longer word
      {"7" + agent, false},
      {" " + agent, true},
      {"/" + agent, true},
      {"_" + agent, true},
      {"see " + agent + ".", true},
      {key, true},
      {std::string(kKeyTokenPrefix) + "noseparator", false},
      {"a" + key, false},
      {cap, true},
      {"path/" + cap, true},
      {"Z" + cap, false},
      {"clm_1", true},
      {"ntf_abc", true},
      {"mbx_x", true},
      {"xclm_1", false},
      {"clm_", false},
      {"CLM_1", false},
      {"plain text", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::containsSecretValue(c.text), c.secret) << c.text;
  }
}

TEST(PatternsTest, TableSamples) {
  const Patterns& p = BusPatterns();
  // Lengths sit at the limits: 20 characters pass and 19 or 129 fail for a range of 20 to 128.
  // "tokens" fails because a field word must end at "_" or at the end of the name.
  struct Case {
    const base::Pattern* pattern;
    std::string text;
    bool match;
  } cases[] = {
      {&p.capabilityTokenPattern, Cap(std::string(20, 'a')), true},
      {&p.capabilityTokenPattern, Cap(std::string(19, 'a')), false},
      {&p.capabilityTokenPattern, Cap(std::string(129, 'a')), false},
      {&p.profileHandlePattern, "abc.def", true},
      {&p.profileHandlePattern, "ab.def", false},
      {&p.profileHandlePattern, "abc.de-", false},
      {&p.ephemeralHandlePattern, "bot.e-0123abcd", true},
      {&p.ephemeralHandlePattern, "bot.e-0123ABCD", false},
      {&p.wakeSelectorPattern, std::string(kWakeSelectorPrefix) + std::string(43, 'x'), true},
      {&p.wakeSelectorPattern, std::string(kWakeSelectorPrefix) + std::string(42, 'x'), false},
      {&p.secretFieldNamePattern, "my_token_id", true},
      {&p.secretFieldNamePattern, "API_TOKEN", true},
      {&p.secretFieldNamePattern, "tokens", false},
      {&p.secretFieldNamePattern, "pr", false},
      {&p.tmuxPaneTargetPattern, "%12", true},
      {&p.tmuxPaneTargetPattern, "pellmor-abc:1.2", true},
      {&p.tmuxPaneTargetPattern, "other:1.2", false},
      {&p.socketRequestIDPattern, "req_startupprobe", true},
      {&p.socketRequestIDPattern, "req_a_b", false},
      {&p.slugSeparatorPattern, "a b", true},
  };
  for (const auto& c : cases) {
    // PartialMatch leaves it to each pattern's own anchors to reject extra text; the unanchored
    // separator pattern matches just the space in "a b".
    EXPECT_EQ(c.pattern->PartialMatch(c.text), c.match) << c.pattern->String() << " / " << c.text;
  }
  // The greedy ".+" also takes in the date, then gives characters back until the last five
  // hyphenated groups fit the id.
  auto m = p.codexRolloutFilePattern.FindSubmatch("rollout-2025-01-01-0123abcd-0000-1111-2222-333344445555.jsonl");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)[1], "0123abcd-0000-1111-2222-333344445555");
}

}  // namespace
}  // namespace pellmorbus
