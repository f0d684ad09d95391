#include "internal/pellmorbus/session/records.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/private_open.h"
#include "internal/pellmorbus/protocol/patterns.h"

namespace pellmorbus {
namespace {

constexpr size_t kMaxSessionRecordBytes = 1 << 20;

base::Error invalidRecord(std::string_view why) { return base::Errorf("invalid session record: %s", why); }

std::string stringField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool knownHost(std::string_view host) {
  return host.empty() || host == kSessionHostTmux || host == kSessionHostZelk || host == kSessionHostDocker;
}

bool knownState(std::string_view state) {
  return state == kSessionStateStarting || state == kSessionStateAlive || state == kSessionStateStale ||
         state == kSessionStateDead;
}

}  // namespace

std::string SessionRecordPath(const Paths& paths, std::string_view session_id) {
  return base::filepath::Join(paths.Sessions, std::string(session_id) + ".json");
}

namespace detail {

base::Result<SessionRecord> decodeSessionRecord(std::string_view text) {
  nlohmann::json obj;
  try {
    obj = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(invalidRecord(e.what()));
  }
  if (!obj.is_object()) return std::unexpected(invalidRecord("not an object"));
  for (const char* key : {"session_id", "host", "profile", "bot_name", "session_name", "pane_target", "generation",
                          "capability_file", "state"}) {
    auto it = obj.find(key);
    if (it != obj.end() && !it->is_string() && !it->is_null()) {
      return std::unexpected(invalidRecord(std::string(key) + " is not a text"));
    }
  }
  SessionRecord r;
  r.session_id = stringField(obj, "session_id");
  r.host = stringField(obj, "host");
  r.profile = stringField(obj, "profile");
  r.bot_name = stringField(obj, "bot_name");
  r.session_name = stringField(obj, "session_name");
  r.pane_target = stringField(obj, "pane_target");
  r.generation = stringField(obj, "generation");
  r.capability_file = stringField(obj, "capability_file");
  r.state = stringField(obj, "state");
  if (auto it = obj.find("sync_binding"); it != obj.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(invalidRecord("sync_binding is not an object"));
    PrincipalBindingClaim claim{stringField(*it, "principal_id"), stringField(*it, "origin")};
    if (!claim.principal_id.empty() || !claim.origin.empty()) r.sync_binding = claim;
  }
  if (auto it = obj.find("refresh_retry_pending"); it != obj.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected(invalidRecord("refresh_retry_pending is not a flag"));
    r.refresh_retry_pending = it->get<bool>();
  }
  const auto& pat = BusPatterns();
  if (!pat.sessionIDPattern.FullMatch(r.session_id)) return std::unexpected(invalidRecord("session_id"));
  if (!knownHost(r.host)) return std::unexpected(invalidRecord("host"));
  if (r.profile.empty()) return std::unexpected(invalidRecord("profile"));
  if (!knownState(r.state)) return std::unexpected(invalidRecord("state"));
  if (!r.generation.empty() && !pat.generationIDPattern.FullMatch(r.generation)) {
    return std::unexpected(invalidRecord("generation"));
  }
  return r;
}

}  // namespace detail

base::Result<SessionRecord> ReadSessionRecord(std::string_view session_id, const Paths& paths) {
  if (!BusPatterns().sessionIDPattern.FullMatch(session_id)) {
    return std::unexpected(base::Errorf("invalid session id %q", session_id));
  }
  const std::string path = SessionRecordPath(paths, session_id);
  auto fd = OpenPrivateFile(paths.Home, path, "session record");
  if (!fd) return std::unexpected(fd.error());
  auto data = base::ReadAll(fd->get(), kMaxSessionRecordBytes + 1);
  if (!data) return std::unexpected(base::Wrap(data.error(), "read session record"));
  if (data->size() > kMaxSessionRecordBytes) return std::unexpected(invalidRecord("too large"));
  auto rec = detail::decodeSessionRecord(*data);
  if (!rec) return rec;
  if (rec->session_id != session_id) return std::unexpected(invalidRecord("session_id does not match its file"));
  return rec;
}

base::Error WriteSessionRecord(const Paths& paths, const SessionRecord& record) {
  if (!BusPatterns().sessionIDPattern.FullMatch(record.session_id)) {
    return base::Errorf("invalid session id %q", record.session_id);
  }
  const std::string path = SessionRecordPath(paths, record.session_id);
  // Keep what an existing record carries beyond the fields known here.
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  if (auto fd = OpenPrivateFile(paths.Home, path, "session record")) {
    if (auto data = base::ReadAll(fd->get(), kMaxSessionRecordBytes + 1); data && data->size() <= kMaxSessionRecordBytes) {
      try {
        auto old = nlohmann::ordered_json::parse(*data);
        if (old.is_object()) obj = std::move(old);
      } catch (const nlohmann::json::exception&) {
      }
    }
  }
  obj["session_id"] = record.session_id;
  obj["host"] = record.host;
  obj["profile"] = record.profile;
  obj["bot_name"] = record.bot_name;
  obj["session_name"] = record.session_name;
  obj["pane_target"] = record.pane_target;
  obj["generation"] = record.generation;
  obj["capability_file"] = record.capability_file;
  obj["state"] = record.state;
  if (record.sync_binding) {
    obj["sync_binding"] = {{"principal_id", record.sync_binding->principal_id},
                           {"origin", record.sync_binding->origin}};
  }
  if (record.refresh_retry_pending) {
    obj["refresh_retry_pending"] = *record.refresh_retry_pending;
  } else {
    obj.erase("refresh_retry_pending");
  }
  return WritePrivateFileAtomic(path, obj.dump(2) + "\n", 0600);
}

bool SessionRecordMissing(std::string_view session_id, const Paths& paths) {
  if (!BusPatterns().sessionIDPattern.FullMatch(session_id)) return false;
  auto st = base::Lstat(SessionRecordPath(paths, session_id));
  return !st && base::HasErrno(st.error(), ENOENT);
}

base::Result<std::string> SessionCapabilityPathForRecord(const Paths& paths, const SessionRecord& record) {
  const auto& pat = BusPatterns();
  if (!pat.profileHandlePattern.FullMatch(record.profile) || !pat.sessionIDPattern.FullMatch(record.session_id) ||
      !pat.generationIDPattern.FullMatch(record.generation)) {
    return std::unexpected(base::Errorf("invalid session capability path"));
  }
  std::string want =
      base::filepath::Join(paths.Capabilities, record.profile, record.session_id, record.generation + ".cap");
  if (base::filepath::Clean(record.capability_file) == want) return want;
  if (base::filepath::IsAbs(record.capability_file) && base::filepath::IsAbs(want)) {
    auto a = base::Lstat(record.capability_file);
    auto b = base::Lstat(want);
    if (a && b && !a->IsSymlink() && !b->IsSymlink() && a->SameFile(*b)) return want;
  }
  return std::unexpected(base::Errorf("invalid session capability path"));
}

base::Error ValidateSessionNameForHost(std::string_view host, std::string_view name) {
  if (!knownHost(host)) return base::Errorf("invalid session host");
  if (!BusPatterns().tmuxSessionNamePattern.FullMatch(name)) return base::Errorf("invalid session name");
  return {};
}

base::Error ValidatePaneTargetForHost(std::string_view host, std::string_view target) {
  if (!knownHost(host)) return base::Errorf("invalid session host");
  if (host == kSessionHostZelk) {
    bool control = false;
    for (unsigned char c : target) control = control || c < 0x20 || c == 0x7f;
    if (control || !base::filepath::IsAbs(target) || base::filepath::Clean(target) != target) {
      return base::Errorf("invalid session target");
    }
    return {};
  }
  if (!BusPatterns().tmuxPaneTargetPattern.FullMatch(target)) return base::Errorf("invalid session target");
  return {};
}

}  // namespace pellmorbus
