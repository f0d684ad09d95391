// The usage text: the fixed map of commands printed by `pellmor`,
// `pellmor --help` and `pellmor help`.
#pragma once

#include <string>

namespace pellmor::cmd {

// The usage text, without a final newline.
const std::string& CliUsage();

}  // namespace pellmor::cmd
