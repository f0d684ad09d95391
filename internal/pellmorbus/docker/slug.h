// Names of an account's Docker agent runtime.
#pragma once

#include <string>
#include <string_view>

namespace pellmorbus {

// The base URL without "http://" or "https://", every run of characters
// other than ASCII letters and digits made one "-", "-" trimmed at both ends,
// lower-cased; "default" when nothing is left. The account's agent
// container is "pellmor-agent-" + this slug.
std::string dockerAgentSlug(std::string_view baseURL);

}  // namespace pellmorbus
