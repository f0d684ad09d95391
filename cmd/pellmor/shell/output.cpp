/*
 * Both overloads indent their value to text and share one writer, which reports a failed write as
 * an error.
 */
#include "cmd/pellmor/shell/output.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"

namespace pellmor::cmd {

namespace {

base::Error writeLine(std::string text) {
  text += '\n';
  // Flushing here brings out errors that buffering would otherwise hide until exit, such as a full
  // disk.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return base::Error::FromErrno("write standard output", errno);
  }
  return {};
}

}  // namespace

base::Error PrintJSON(const nlohmann::json& value) { return writeLine(base::JSONIndent(value)); }
base::Error PrintJSON(const nlohmann::ordered_json& value) { return writeLine(base::JSONIndent(value)); }

}  // namespace pellmor::cmd
