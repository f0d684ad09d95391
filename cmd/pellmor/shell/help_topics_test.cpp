#include "cmd/pellmor/shell/help_topics.h"

#include <gtest/gtest.h>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/shell/reference.h"

namespace pellmor::cmd {
namespace {

TEST(HelpTopicsTest, LookupCanonicalisesNamesAndAliases) {
  struct Case {
    std::string requested;
    std::string topic;  // empty: not found
  };
  const Case cases[] = {
      {"MESSAGES", "messages"}, {"  messages  ", "messages"}, {"messages wait", "messages"},
      {"pellmor bus", "bus"},   {"pellmor-sync", "sync"},     {"pellmor pellmor-docs", "docs"},
      {"daemon", "bus"},        {"help", "docs"},             {"bots", "ferlins"},
      {"local", ""},
  };
  for (const Case& c : cases) {
    auto t = LookupHelpTopic(c.requested);
    if (c.topic.empty()) {
      EXPECT_FALSE(t) << c.requested;
    } else {
      ASSERT_TRUE(t) << c.requested;
      EXPECT_EQ(t->Name, c.topic);
    }
  }
  for (const auto& name : CliHelpTopicOrder()) EXPECT_TRUE(LookupHelpTopic(name)) << name;
  EXPECT_EQ(CliHelpTopicOrder().size(), 20u);
}

TEST(HelpTopicsTest, TextAndMarkdownForms) {
  for (const auto& name : CliHelpTopicOrder()) {
    auto t = LookupHelpTopic(name);
    ASSERT_TRUE(t);
    std::string text = FormatHelpTopic(*t);
    EXPECT_EQ(text.rfind("pellmor " + name + "\n\n" + t->Summary + "\n\nUsage:\n  ", 0), 0u) << name;
    EXPECT_FALSE(std::isspace(static_cast<unsigned char>(text.back()))) << name;
    std::string md = FormatMarkdownTopic(*t);
    EXPECT_TRUE(md.ends_with(".\n")) << name;
    EXPECT_NE(md.find("**Usage**\n\n- `"), std::string::npos) << name;
  }
  for (const char* name : {"sessions", "runtime", "plugin", "upgrade", "uninstall"}) {
    EXPECT_EQ(FormatHelpTopic(*LookupHelpTopic(name)).find("Examples:"), std::string::npos) << name;
  }
  EXPECT_TRUE(FormatHelpTopic(*LookupHelpTopic("activity")).ends_with("\n\nRelated: run, messages"));
  EXPECT_TRUE(FormatMarkdownTopic(*LookupHelpTopic("activity")).ends_with("Related: `run`, `messages`.\n"));
}

TEST(HelpTopicsTest, HelpCommandErrors) {
  EXPECT_EQ(RunHelp({"bus", "extra"}).Message(), "usage: pellmor help [command]");
  EXPECT_EQ(RunHelp({"local"}).Message(),
            "unknown help topic \"local\"\n\nKnown topics: activity, auth, bus, diagnose, docs, doctor, ferlins, "
            "listen, mcp, messages, plugin, run, runtime, secrets, sessions, skill, status, sync, uninstall, upgrade");
}

TEST(HelpTopicsTest, ReferenceHoldsEveryTopic) {
  const std::string& docs = CliDocs();
  EXPECT_EQ(docs.rfind("# Pellmor CLI Docs\n\n", 0), 0u);
  EXPECT_TRUE(docs.ends_with("never credentials or local control capabilities."));
  size_t pos = 0, count = 0;
  while ((pos = docs.find("### pellmor ", pos)) != std::string::npos) {
    EXPECT_EQ(docs.substr(pos - 2, 2), "\n\n") << pos;
    ++count;
    ++pos;
  }
  EXPECT_EQ(count, 20u);
  EXPECT_NE(docs.find("Related: `doctor`, `bus`, `sync`.\n\n## Environment Variables\n\n"), std::string::npos);
}

}  // namespace
}  // namespace pellmor::cmd
