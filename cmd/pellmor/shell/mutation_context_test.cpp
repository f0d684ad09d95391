/*
 * Two tables and a few single cases pin down how arguments decide the audit of a command. The
 * first table feeds argument lists to CommandMutates; the second gives MutationTarget a selected
 * account and expects either a target or an exact refusal. The remaining cases read the accepted
 * target back through MutationContextLine, so the label, origin and ids are checked as printed. No
 * command runs: both functions are called directly with argument lists.
 */
#include "cmd/pellmor/shell/mutation_context.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"

namespace pellmor::cmd {
namespace {

// A verb alone does not settle the answer. "messages wait" reads, "--rewake" turns it into a
// mutation and "--rewake=false" turns it back; "--dry-run" does the same for "messages repair".
// Position counts too: "ferlins session reset" mutates, "ferlins session x reset" does not. The
// empty list must give false, so the first word cannot be read unchecked.
TEST(MutationContextTest, WhichInvocationsMutate) {
  struct Case {
    Args args;
    bool mutates;
  };
  const Case cases[] = {
      {{"messages", "repair"}, true},
      {{"messages", "repair", "--dry-run"}, false},
      {{"messages", "list"}, false},
      {{"messages", "wait"}, false},
      {{"messages", "wait", "--rewake"}, true},
      {{"messages", "wait", "--rewake=false"}, false},
      {{"sync"}, true},
      {{"sync", "--json"}, true},
      {{"sync", "live", "status"}, false},
      {{"sync", "live", "--json"}, false},
      {{"sync", "live", "start"}, true},
      {{"sync", "status"}, false},
      {{"listen", "handles"}, false},
      {{"listen", "alice.bot"}, true},
      {{"bus", "status"}, false},
      {{"bus", "install"}, true},
      {{"bus", "install", "--dry-run"}, false},
      {{"doctor"}, false},
      {{"doctor", "--fix"}, true},
      {{"runtime", "slot", "enable"}, true},
      {{"runtime", "slot", "status"}, false},
      {{"ferlins", "session", "x", "reset"}, false},
      {{"ferlins", "session", "reset"}, true},
      {{"--profile", "x", "--runtime", "claude"}, true},
      {{"diagnose"}, true},
      {{"auth", "logout"}, false},
      {{"login"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    // The cases carry no names, so the joined words identify the one that failed.
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(CommandMutates(c.args), c.mutates) << line;
  }
}

TEST(MutationContextTest, TargetsAndRefusals) {
  Principal alice;
  // Name and Account differ, so the refusals below also show that the account is reported by
  // Account: they say "account alice", not "account default".
  alice.Name = "default";
  alice.Account = "alice";
  alice.Origin = "https://pellmor.example";
  alice.Channel = "production";

  struct Case {
    Args args;
    // Compared in full, so a change of wording in a refusal has to be made here as well.
    std::string error;  // empty: allowed
  };
  // "bob.agent" names account bob and is refused, while a bare "agent" names no account and
  // passes. An owner may carry a leading "@" and is compared without regard to case, so "ALICE" is
  // alice. A foreign "--base-url" is refused for "bus pair" but accepted for "skill install".
  const Case cases[] = {
      {{"messages", "ack", "--profile", "bob.agent"},
       "refusing account change: account alice is selected, but the requested profile belongs to account bob"},
      {{"messages", "ack", "--profile", "agent"}, ""},
      {{"messages", "ack", "--owner", "@bob"},
       "refusing account change: account alice is selected, but the requested profile belongs to account bob"},
      {{"messages", "ack", "--owner", "alice.x"}, ""},
      {{"messages", "ack", "--owner", "ALICE"}, ""},
      {{"listen", "bob.helper"},
       "refusing account change: account alice is selected, but the requested profile belongs to account bob"},
      // `codex` is a subcommand of listen, not an account.
      {{"listen", "codex", "status"}, ""},
      {{"listen", "codex", "bind", "--profile", "alice.helper"}, ""},
      {{"listen", "codex", "bind", "--profile", "bob.helper"},
       "refusing account change: account alice is selected, but the requested profile belongs to account bob"},
      {{"bus", "pair", "--base-url", "https://other.example"},
       "refusing origin change: account alice targets https://pellmor.example, but --base-url targets "
       "https://other.example; add or select the matching account"},
      {{"skill", "install", "--base-url", "https://other.example"}, ""},
  };
  for (const Case& c : cases) {
    auto r = MutationTarget(c.args, alice);
    if (c.error.empty()) {
      // The message is read only on failure, since a successful result has no error to show.
      EXPECT_TRUE(r) << c.args[0] << ": " << (r ? "" : r.error().Message());
    } else {
      // ASSERT rather than EXPECT: it leaves the test before error() is called on a result that
      // holds a target.
      ASSERT_FALSE(r) << c.args[0];
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }

  // With "--anonymous" the foreign origin is accepted although alice is selected, and nothing of
  // alice's remains in the line: the account reads "anonymous" and both id and name "unknown".
  auto anon = MutationTarget({"docs", "create", "x.md", "--anonymous", "--base-url", "https://other.example"}, alice);
  ASSERT_TRUE(anon);
  EXPECT_EQ(MutationContextLine(*anon),
            "account=anonymous origin=https://other.example channel=staging account_id=unknown account_name=unknown\n");

  // The selected account is an id here, not a handle, so "bob" is no proof of another account and
  // the command goes through. The spaces around the searched field make it match the whole value:
  // "ag_1234" would not pass.
  Principal agent;
  agent.Account = "ag_123";
  auto any = MutationTarget({"messages", "ack", "--profile", "bob.agent"}, agent);
  ASSERT_TRUE(any);
  EXPECT_NE(MutationContextLine(*any).find(" account_id=ag_123 "), std::string::npos);

  // With no account selected there is nothing to conflict with, and the owner supplies the label.
  // The space after "bob" keeps "bobby" from matching.
  Principal nobody;
  auto owner = MutationTarget({"messages", "ack", "--owner", "bob"}, nobody);
  ASSERT_TRUE(owner);
  EXPECT_EQ(base::HasPrefix(MutationContextLine(*owner), "account=bob "), true);
  // Without a selected account, a subcommand mistaken for an account would raise no refusal; it
  // would only show up as the label, so the line itself is searched.
  auto codex = MutationTarget({"listen", "codex", "status"}, nobody);
  ASSERT_TRUE(codex);
  EXPECT_EQ(MutationContextLine(*codex).find("account=codex"), std::string::npos) << MutationContextLine(*codex);
}

}  // namespace
}  // namespace pellmor::cmd
