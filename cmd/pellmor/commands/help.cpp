// `pellmor help [command]` and `pellmor docs`.
#include <cstdio>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/shell/help_topics.h"
#include "cmd/pellmor/shell/reference.h"
#include "cmd/pellmor/shell/usage.h"

namespace pellmor::cmd {

namespace {

// Writes by length, so a NUL byte within the text would not cut it short, and adds the one newline
// that the end-to-end tests expect after it.
void printLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

base::Error RunHelp(const Args& args) {
  // A help flag in first place wins before the count check: `help -h bus extra` prints the usage,
  // while `help bus extra` is refused.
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

base::Error RunDocs(const Args& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    // Relies on the topic table having a "docs" entry, as the lookup is dereferenced directly.
    printLine(FormatHelpTopic(*LookupHelpTopic("docs")));
    return {};
  }
  if (args.empty()) {
    printLine(CliDocs());
    return {};
  }
  // Has to stay below the empty check, since begin() + 1 needs a first element; `create notes.md`
  // hands on just `notes.md`.
  Args rest(args.begin() + 1, args.end());
  if (args[0] == "create") return RunDocsCreate(rest);
  if (args[0] == "import") return RunDocsImport(rest);
  return base::Error::New(
      "pellmor docs accepts only the create and import subcommands; run `pellmor help docs` for the "
      "saved-origin/account profile forms, or `pellmor help <command>` for another focused topic");
}

}  // namespace pellmor::cmd
