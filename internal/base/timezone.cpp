#include "internal/base/timezone.h"

#include <fcntl.h>

#include <array>
#include <string>

#include "internal/base/sys.h"

namespace base {
namespace {

// Where the system's zone files live (Linux distributions and macOS).
constexpr std::array<std::string_view, 4> kZoneInfoDirs = {
    "/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/", "/usr/lib/locale/TZ/", "/etc/zoneinfo/"};

// The longest zone name accepted; real names are far shorter.
constexpr size_t kMaxZoneNameLength = 255;

bool isZoneNameElementByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '+' || c == '-' || c == '.';
}

bool isValidZoneName(std::string_view name) {
  if (name.empty() || name.size() > kMaxZoneNameLength) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view element = name.substr(start, end - start);
    if (element.empty() || element.front() == '.' || element.front() == '-') return false;
    for (char c : element) {
      if (!isZoneNameElementByte(c)) return false;
    }
    start = end + 1;
  }
  return true;
}

// True when path is a regular file (links followed: distributions link zone
// aliases to their canonical files) that starts with the TZif magic.
bool isTZifFile(const std::string& path) {
  auto fd = Open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return false;
  auto st = Fstat(fd->get());
  if (!st || !st->IsRegular()) return false;
  char magic[5] = {};
  size_t have = 0;
  while (have < sizeof(magic)) {
    auto n = Read(fd->get(), magic + have, sizeof(magic) - have);
    if (!n || *n == 0) break;
    have += *n;
  }
  if (have < sizeof(magic)) return false;
  if (std::string_view(magic, 4) != "TZif") return false;
  // Version byte: NUL (version 1) or an ASCII digit.
  return magic[4] == '\0' || (magic[4] >= '2' && magic[4] <= '9');
}

}  // namespace

Error LoadTimeZone(std::string_view name) {
  if (name == "UTC") return {};
  if (!isValidZoneName(name)) return Error::New("time: invalid location name");
  for (std::string_view dir : kZoneInfoDirs) {
    if (isTZifFile(std::string(dir) + std::string(name))) return {};
  }
  return Errorf("unknown time zone %s", name);
}

}  // namespace base
