// The agent-team (ferlins) orientation: the Markdown text that tells a newly
// set-up bot who it is, what its agent instructions are and where the agent
// documentation lies (pasted into its pane when its managed session starts,
// and shown by the team's `setup`), the bot display-name rule, and the check
// of the task a "ferlins.task" notification carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

struct BotRegistryEntry;
struct CloudMessageInput;
struct CloudNotification;
struct CloudFerlinsTaskNotification;

inline constexpr size_t kMaxOrientationDisplayNameRunes = 100;

// The orientation of a bot; handle may carry one leading "@". Absent
// instructions are an error, empty ones are explained in the text.
base::Result<std::string> BuildFerlinsSetupOrientation(std::string_view botName, std::string_view displayName,
                                                       std::string_view handle, std::string_view origin,
                                                       std::string_view docsRoot,
                                                       const std::optional<std::string>& agentInstructions);

// The local message of a "ferlins.task" notification passes unchanged once
// the task's text fields are safe and it carries agent instructions; every
// other message passes unchecked. The intake logs an error and stores the
// message all the same.
base::Result<CloudMessageInput> ExpandFerlinsTaskMessageBody(const Paths& paths, const BotRegistryEntry& entry,
                                                             const CloudMessageInput& message,
                                                             const CloudNotification& notification);

namespace detail {

// A Markdown code span naming a documentation file: under the docs root when
// there is one, else under the origin, else the bare path.
std::string formatFerlinsDocsReference(std::string_view origin, std::string_view docsRoot, std::string_view docsPath);
// Not blank, at most 100 code points, no CR, LF, NUL or secret-looking value;
// else "invalid ferlins bot display name".
base::Error validateOrientationDisplayName(std::string_view displayName);
// The six text fields of a task, in order.
base::Error validateFerlinsTaskOrientationFields(const CloudFerlinsTaskNotification& task);

}  // namespace detail
}  // namespace pellmorbus
