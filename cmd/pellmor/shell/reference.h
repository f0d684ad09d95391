// The long-form reference printed by `pellmor docs`: fixed prose sections
// and every help topic, as one Markdown document.
#pragma once

#include <string>

namespace pellmor::cmd {

const std::string& CliDocs();

}  // namespace pellmor::cmd
