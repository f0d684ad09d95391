#include "internal/pellmorbus/process_stat.h"

#include <charconv>

#include <fmt/format.h>

#include "internal/base/sys.h"

namespace pellmorbus::detail {

base::Result<uint64_t> parseProcStatStartTime(std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) {
    return std::unexpected(base::Errorf("invalid proc stat"));
  }
  std::string_view rest = stat.substr(close + 2);
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  // The fields after the name begin with field 3 (the state); the start time
  // is the 20th of them.
  std::string_view field;
  int count = 0;
  size_t i = 0;
  while (count < 20) {
    while (i < rest.size() && isSpace(rest[i])) ++i;
    if (i >= rest.size()) return std::unexpected(base::Errorf("invalid proc stat"));
    size_t start = i;
    while (i < rest.size() && !isSpace(rest[i])) ++i;
    field = rest.substr(start, i - start);
    ++count;
  }
  uint64_t ticks = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks, 10);
  if (ec != std::errc() || end != field.data() + field.size()) {
    return std::unexpected(base::Errorf("parse proc stat start time %q: invalid syntax", field));
  }
  return ticks;
}

base::Result<uint64_t> readProcStatStartTime(pid_t pid) {
  BASE_ASSIGN_OR_RETURN(std::string stat, base::ReadFile(fmt::format("/proc/{}/stat", pid)));
  return parseProcStatStartTime(stat);
}

}  // namespace pellmorbus::detail
