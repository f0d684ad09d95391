// JSON forms of the native Codex records.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/pellmorbus/store/codex_records.h"

namespace pellmorbus {

uint32_t CodexPortableSocketMode(uint32_t st_mode) {
  uint32_t mode = st_mode & 0777;
  if (st_mode & S_ISUID) mode |= kCodexPortableModeSetuid;
  if (st_mode & S_ISGID) mode |= kCodexPortableModeSetgid;
  if (st_mode & S_ISVTX) mode |= kCodexPortableModeSticky;
  if (S_ISSOCK(st_mode)) mode |= kCodexPortableModeSocket;
  return mode;
}

std::string EncodeCodexEndpointSnapshot(const CodexEndpointSnapshot& s) {
  nlohmann::ordered_json j;
  j["socket_path"] = s.SocketPath;
  j["uid"] = s.UID;
  j["mode"] = s.Mode;
  j["device"] = s.Device;
  j["inode"] = s.Inode;
  j["user_agent"] = s.UserAgent;
  j["codex_home"] = s.CodexHome;
  return j.dump();
}

base::Result<CodexEndpointSnapshot> DecodeCodexEndpointSnapshot(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return std::unexpected(base::Error::New("invalid Codex endpoint snapshot"));
  }
  CodexEndpointSnapshot s;
  auto text_of = [&](const char* key, std::string& out) -> bool {
    auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto number_of = [&](const char* key, auto& out, uint64_t max) -> bool {
    auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0)) return false;
    uint64_t v = it->get<uint64_t>();
    if (v > max) return false;
    out = static_cast<std::remove_reference_t<decltype(out)>>(v);
    return true;
  };
  if (!text_of("socket_path", s.SocketPath) || !number_of("uid", s.UID, UINT32_MAX) ||
      !number_of("mode", s.Mode, UINT32_MAX) || !number_of("device", s.Device, UINT64_MAX) ||
      !number_of("inode", s.Inode, UINT64_MAX) || !text_of("user_agent", s.UserAgent) ||
      !text_of("codex_home", s.CodexHome)) {
    return std::unexpected(base::Error::New("invalid Codex endpoint snapshot"));
  }
  return s;
}

}  // namespace pellmorbus
