// `pellmor listen codex`: native Codex listening as a Codex thread drives it.
//
//   pellmor listen codex bind --profile P [--home H]
//   pellmor listen codex status|stop|abandon [--home H] [--generation G] [--attempt A]
//   pellmor listen codex receive [--home H] <selector>
#pragma once

#include <string>

#include "cmd/pellmor/shell/args.h"
#include "internal/base/error.h"

namespace pellmor::cmd {

// The words after "codex".
base::Error RunListenCodex(const Args& args);

// CODEX_THREAD_ID trimmed and lower-cased, when it is a UUID.
base::Result<std::string> CurrentCodexThreadID();

}  // namespace pellmor::cmd
