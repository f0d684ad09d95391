// `pellmor help [command]`.
#include <cstdio>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/shell/help_topics.h"
#include "cmd/pellmor/shell/usage.h"

namespace pellmor::cmd {

namespace {

void printLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

base::Error RunHelp(const Args& args) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    printLine(CliUsage());
    return {};
  }
  if (args.size() > 1) return base::Error::New("usage: pellmor help [command]");
  auto topic = LookupHelpTopic(args[0]);
  if (!topic) {
    std::vector<std::string> names = CliHelpTopicOrder();
    std::sort(names.begin(), names.end());
    std::string known;
    for (size_t i = 0; i < names.size(); ++i) known += (i ? ", " : "") + names[i];
    return base::Errorf("unknown help topic %q\n\nKnown topics: %s", args[0], known);
  }
  printLine(FormatHelpTopic(*topic));
  return {};
}

}  // namespace pellmor::cmd
