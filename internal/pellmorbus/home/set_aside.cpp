/*
 * Renames a file that its readers must get past to a name of digits beside it, and later finds
 * such files again by that name alone. The name is the sole record: SetFileAside writes the infix
 * and the digits, IsSetAsideName recognises them, PathBeforeSetAside cuts them off, and
 * ListSetAsideFiles scans directories for them. A change to the form of the name therefore has to
 * be made in all of these together. FileItselfUnreadable judges a path without moving anything.
 */
#include "internal/pellmorbus/home/set_aside.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <chrono>

#include "internal/base/dir.h"
#include "internal/base/error.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {
namespace {

namespace fp = base::filepath;

constexpr std::string_view kSetAsideInfix = ".unreadable-";
constexpr int kSetAsideTimeNames = 8;
constexpr int kSetAsideRandomNames = 64;

// A missing directory adds nothing and is no error. The recursive call passes below as false, so
// the scan goes one level down at most; a directory that itself bears a set-aside name is listed,
// not entered.
base::Error listSetAsideIn(const std::string& dir, bool below, std::vector<std::string>& out) {
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (base::Is(entries.error(), base::ErrNotExist)) return base::Error();
    return entries.error();
  }
  for (const base::DirEntry& e : *entries) {
    if (IsSetAsideName(e.name)) {
      out.push_back(fp::Join(dir, e.name));
    } else if (below && e.IsDir()) {
      BASE_RETURN_IF_ERROR(listSetAsideIn(fp::Join(dir, e.name), false, out));
    }
  }
  return base::Error();
}

}  // namespace

base::Result<std::optional<SetAsideFile>> SetFileAside(const std::string& path, std::string reason) {
  SetAsideFile aside{.Path = path, .Reason = std::move(reason)};
  base::Error err;
  const auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(base::Now().time_since_epoch()).count();
  // The names after the time first; when those are taken (by files set
  // aside before under a clock that stood still or went back, or by names
  // someone made by hand), names drawn at random: a taken name never keeps
  // the file in the way.
  for (int attempt = 0; attempt < kSetAsideTimeNames + kSetAsideRandomNames; ++attempt) {
    uint64_t n = static_cast<uint64_t>(stamp) + static_cast<uint64_t>(attempt);
    if (attempt >= kSetAsideTimeNames) {
      std::array<uint8_t, 8> bytes{};
      if (base::Error drawErr = base::RandomBytes(bytes)) {
        return std::unexpected(base::Errorf("could not set aside %s: every name after the time is taken and no "
                                            "random name can be drawn: %w",
                                            path, drawErr));
      }
      n = 0;
      // Folds the eight bytes into one number, first byte highest. Printed in decimal it is still
      // all digits, so IsSetAsideName accepts random names too.
      for (uint8_t b : bytes) n = (n << 8) | b;
    }
    aside.AsidePath = path + std::string(kSetAsideInfix) + std::to_string(n);
    err = base::RenameAt2(AT_FDCWD, path, AT_FDCWD, aside.AsidePath, base::RenameMode::kNoReplace);
    // Only a taken name is worth another try. When all 72 names are taken, err still holds EEXIST
    // after the loop and is reported below.
    if (!err || !base::HasErrno(err, EEXIST)) break;
  }
  if (err && base::HasErrno(err, ENOENT)) return std::optional<SetAsideFile>();
  if (err) return std::unexpected(base::Errorf("could not set aside %s: %w", path, err));
  return std::optional(std::move(aside));
}

bool FileItselfUnreadable(const std::string& path) {
  auto st = base::Lstat(path);
  if (!st) return false;
  if (!st->IsRegular()) return true;
  if (st->nlink != 1) return false;
  // Any permission bit for group or others counts: 0640 & 077 is 040, so the file is unreadable in
  // itself, while 0600 gives 0.
  return st->uid != Geteuid() || (st->mode & 077) != 0;
}

bool IsSetAsideName(std::string_view name) {
  // The last infix counts, so a file set aside twice loses only its newest suffix. A name that
  // starts with the infix is refused, as no original name would be left.
  const size_t at = name.rfind(kSetAsideInfix);
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view digits = name.substr(at + kSetAsideInfix.size());
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string PathBeforeSetAside(std::string_view aside) {
  return std::string(aside.substr(0, aside.rfind(kSetAsideInfix)));
}

base::Result<std::vector<std::string>> ListSetAsideFiles(const Paths& paths) {
  std::vector<std::string> out;
  BASE_RETURN_IF_ERROR(listSetAsideIn(paths.Sessions, false, out));
  BASE_RETURN_IF_ERROR(listSetAsideIn(paths.OpsPending, true, out));
  BASE_RETURN_IF_ERROR(listSetAsideIn(paths.OpsDone, true, out));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace pellmorbus
