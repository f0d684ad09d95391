// The two error kinds a command hands back to the dispatcher: an exit error
// (a chosen exit status with a message) and a daemon refusal (a socket error
// code with its message). Both travel as payloads of base::Error, so they are
// found through any wrapping.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace pellmor::cmd {

// A command's exit status and the message to print (nothing when empty).
struct CliExitError {
  int Code = 1;
  std::string Message;
};

// A daemon refusal as a command reports it.
struct CliSocketError {
  std::string Code;
  std::string Message;
};

// An error carrying a CliExitError. Its text is the message, or
// "exit status N" when the message is empty.
base::Error NewCliExitError(int code, std::string message);

// An error carrying a CliSocketError. Its text is "CODE: message", or the
// message alone when the code is empty.
base::Error NewCliSocketError(std::string code, std::string message);

// What the process prints on standard error and exits with for the error
// that the dispatcher returned.
struct ExitStatus {
  int Code = 0;
  std::string Message;
};
ExitStatus ExitForError(const base::Error& err);

}  // namespace pellmor::cmd
