// The built-in help: twenty topics, one per command group, printed by
// `pellmor help <topic>` and gathered into the long-form reference.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace pellmor::cmd {

struct CliHelpTopic {
  std::string Name;
  std::string Summary;
  std::vector<std::string> Usage;
  std::vector<std::string> When;
  std::vector<std::string> Notes;
  std::vector<std::string> Examples;
  std::vector<std::string> Related;
};

// The topic names in the order of the reference.
const std::vector<std::string>& CliHelpTopicOrder();
// The requested name trimmed, lower-cased, without a leading "pellmor " or
// "pellmor-", cut to its first word.
std::string CanonicalHelpTopic(std::string_view requested);
// The topic of a name or alias.
std::optional<CliHelpTopic> LookupHelpTopic(std::string_view requested);

// The plain-text form (trimmed) and the Markdown section of a topic.
std::string FormatHelpTopic(const CliHelpTopic& topic);
std::string FormatMarkdownTopic(const CliHelpTopic& topic);

// True for a lone "--help", "-h" or "help" after a group word.
bool IsGroupHelpRequest(const std::vector<std::string>& args);
// Writes text and a final newline to standard output.
base::Error PrintHelpText(std::string_view text);
// `pellmor <group> --help` (also -h and help): the group's help topic on
// standard output. True when args asked for it; *err is the write error.
bool PrintedGroupHelp(const std::vector<std::string>& args, std::string_view topic, base::Error* err);

}  // namespace pellmor::cmd
