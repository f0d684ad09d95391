// The two checksummed records of the supervisor: their canonical text, the
// stored (indented) form, checksums, decoding, and the registry and home
// state readers and writers with their .previous copies.
//
// The texts are written member by member in the records' fixed order (an
// ordered JSON object, not a sorted one), so the bytes hashed are exactly the
// ones every reader rebuilds.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorsupervisor/state.h"

namespace pellmorsupervisor {

namespace {

using ojson = nlohmann::ordered_json;

ojson registryNode(const Registry& r) {
  ojson n = ojson::object();
  n["schema_version"] = r.SchemaVersion;
  n["generation"] = r.Generation;
  n["homes"] = r.HomesNull ? ojson(nullptr) : ojson(r.Homes);
  if (!r.PendingCleanup.empty()) n["pending_cleanup"] = r.PendingCleanup;
  n["checksum"] = r.Checksum;
  return n;
}

ojson homeStateNode(const HomeState& s) {
  ojson n = ojson::object();
  auto str = [&](const char* key, const std::string& v) {
    if (!v.empty()) n[key] = v;
  };
  auto flag = [&](const char* key, bool v) {
    if (v) n[key] = true;
  };
  auto time = [&](const char* key, const std::optional<StateTime>& v) {
    if (v) n[key] = v->Format();
  };
  n["schema_version"] = s.SchemaVersion;
  n["generation"] = s.Generation;
  n["home"] = s.Home;
  for (const auto& f : kLaunchSettingFields) str(f.key, s.*f.member);
  n["desired"] = s.Desired;
  str("target_version", s.TargetVersion);
  str("active", s.Active);
  str("previous", s.Previous);
  str("candidate", s.Candidate);
  str("codex_drain_generation", s.CodexDrainGeneration);
  flag("codex_manual_repair", s.CodexManualRepair);
  str("codex_lifecycle_checksum", s.CodexLifecycleChecksum);
  if (s.RollbackSchemaVersion) n["rollback_schema_version"] = *s.RollbackSchemaVersion;
  if (!s.Versions.empty()) n["versions"] = s.Versions;  // std::map: byte order
  if (!s.Quarantined.empty()) n["quarantined"] = s.Quarantined;
  time("backoff_until", s.BackoffUntil);
  if (s.FailureCount != 0) n["failure_count"] = s.FailureCount;
  str("last_outcome", s.LastOutcome);
  n["updated_at"] = s.UpdatedAt.Format();
  time("last_check_at", s.LastCheckAt);
  time("activated_at", s.ActivatedAt);
  str("handoff_id", s.HandoffID);
  flag("handoff_existed", s.HandoffExisted);
  flag("handoff_legacy_restorable", s.HandoffLegacyRestorable);
  time("handoff_started_at", s.HandoffStartedAt);
  flag("running", s.Running);
  flag("ready", s.Ready);
  n["checksum"] = s.Checksum;
  return n;
}

ojson lifecycleNode(const HomeState& s) {
  ojson n = ojson::object();
  n["home"] = s.Home;
  n["generation"] = s.Generation;
  n["active"] = s.Active;
  n["drain"] = s.CodexDrainGeneration;
  if (s.RollbackSchemaVersion) n["rollback_schema"] = *s.RollbackSchemaVersion;
  if (s.CodexManualRepair) n["manual_repair"] = true;
  return n;
}

bool checksumMatches(std::string_view stored, std::string_view computed) {
  return !stored.empty() && base::ToLowerASCII(stored) == computed;
}

// ---- Decoding ----

base::Error codecFieldError(const nlohmann::json& v, std::string_view key, std::string_view type) {
  std::string kind(base::JSONKind(v));
  if (v.is_number()) kind = "number " + v.dump();
  return base::Errorf("json: cannot unmarshal %s into field %s of type %s", kind, key, type);
}

base::Error codecDecodeUint64(const nlohmann::json& obj, std::string_view key, uint64_t& out) {
  const nlohmann::json* v = base::JSONMember(obj, key);
  if (!v || v->is_null()) return {};
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
    return {};
  }
  if (v->is_number_integer() && v->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v->get<int64_t>());
    return {};
  }
  return codecFieldError(*v, key, "uint64");
}

base::Error codecDecodeMap(const nlohmann::json& obj, std::string_view key, std::map<std::string, std::string>& out) {
  const nlohmann::json* v = base::JSONMember(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return codecFieldError(*v, key, "map[string]string");
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) {
      out[it.key()] = "";
      continue;
    }
    if (!it->is_string()) return codecFieldError(*it, key, "string");
    out[it.key()] = it->get<std::string>();
  }
  return {};
}

base::Error codecDecodeTime(const nlohmann::json& obj, std::string_view key, std::optional<StateTime>& out) {
  const nlohmann::json* v = base::JSONMember(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return codecFieldError(*v, key, "time");
  auto t = StateTime::Parse(v->get<std::string>());
  if (!t) return t.error();
  out = *t;
  return {};
}

base::Result<Registry> decodeRegistry(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(nlohmann::json doc, base::ParseJSONObject(text, "object"));
  Registry r;
  r.SchemaVersion = 0;
  BASE_RETURN_IF_ERROR(base::JSONDecodeInt64(doc, "schema_version", r.SchemaVersion));
  BASE_RETURN_IF_ERROR(codecDecodeUint64(doc, "generation", r.Generation));
  const nlohmann::json* homes = base::JSONMember(doc, "homes");
  r.HomesNull = !homes || homes->is_null();
  BASE_RETURN_IF_ERROR(base::JSONDecodeStrings(doc, "homes", r.Homes));
  BASE_RETURN_IF_ERROR(base::JSONDecodeStrings(doc, "pending_cleanup", r.PendingCleanup));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "checksum", r.Checksum));
  return r;
}

base::Result<HomeState> decodeHomeState(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(nlohmann::json doc, base::ParseJSONObject(text, "object"));
  HomeState s;
  s.SchemaVersion = 0;
  BASE_RETURN_IF_ERROR(base::JSONDecodeInt64(doc, "schema_version", s.SchemaVersion));
  BASE_RETURN_IF_ERROR(codecDecodeUint64(doc, "generation", s.Generation));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, "home", s.Home));
  for (const auto& f : kLaunchSettingFields) BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, f.key, s.*f.member));
  struct {
    const char* key;
    std::string* out;
  } strings[] = {
      {"desired", &s.Desired},
      {"target_version", &s.TargetVersion},
      {"active", &s.Active},
      {"previous", &s.Previous},
      {"candidate", &s.Candidate},
      {"codex_drain_generation", &s.CodexDrainGeneration},
      {"codex_lifecycle_checksum", &s.CodexLifecycleChecksum},
      {"last_outcome", &s.LastOutcome},
      {"handoff_id", &s.HandoffID},
      {"checksum", &s.Checksum},
  };
  for (auto& f : strings) BASE_RETURN_IF_ERROR(base::JSONDecodeString(doc, f.key, *f.out));
  struct {
    const char* key;
    bool* out;
  } flags[] = {
      {"codex_manual_repair", &s.CodexManualRepair},
      {"handoff_existed", &s.HandoffExisted},
      {"handoff_legacy_restorable", &s.HandoffLegacyRestorable},
      {"running", &s.Running},
      {"ready", &s.Ready},
  };
  for (auto& f : flags) BASE_RETURN_IF_ERROR(base::JSONDecodeBool(doc, f.key, *f.out));
  BASE_RETURN_IF_ERROR(decodeOptionalInt64(doc, "rollback_schema_version", s.RollbackSchemaVersion));
  BASE_RETURN_IF_ERROR(codecDecodeMap(doc, "versions", s.Versions));
  BASE_RETURN_IF_ERROR(codecDecodeMap(doc, "quarantined", s.Quarantined));
  BASE_RETURN_IF_ERROR(base::JSONDecodeInt64(doc, "failure_count", s.FailureCount));
  std::optional<StateTime> updated;
  BASE_RETURN_IF_ERROR(codecDecodeTime(doc, "updated_at", updated));
  if (updated) s.UpdatedAt = *updated;
  BASE_RETURN_IF_ERROR(codecDecodeTime(doc, "backoff_until", s.BackoffUntil));
  BASE_RETURN_IF_ERROR(codecDecodeTime(doc, "last_check_at", s.LastCheckAt));
  BASE_RETURN_IF_ERROR(codecDecodeTime(doc, "activated_at", s.ActivatedAt));
  BASE_RETURN_IF_ERROR(codecDecodeTime(doc, "handoff_started_at", s.HandoffStartedAt));
  return s;
}

// Reads and verifies a registry file.
base::Result<Registry> readRegistryFile(const std::string& path) {
  BASE_ASSIGN_OR_RETURN(std::string data, ReadRegularFileBounded(path, kStateFileLimit));
  auto r = decodeRegistry(data);
  if (!r) return std::unexpected(base::Errorf("decode %s: %w", path, r.error()));
  if (!checksumMatches(r->Checksum, RegistryChecksum(*r))) {
    return std::unexpected(base::Errorf("checksum mismatch in %s", path));
  }
  return r;
}

// Reads and verifies a home state file; also hands back its exact bytes.
base::Result<HomeState> readHomeStateFile(const std::string& path, std::string* raw = nullptr) {
  BASE_ASSIGN_OR_RETURN(std::string data, ReadRegularFileBounded(path, kStateFileLimit));
  auto s = decodeHomeState(data);
  if (!s) return std::unexpected(base::Errorf("decode %s: %w", path, s.error()));
  if (!checksumMatches(s->Checksum, HomeStateChecksum(*s))) {
    return std::unexpected(base::Errorf("checksum mismatch in %s", path));
  }
  if (CodexLifecycleChecksumRequired(*s)) {
    if (!checksumMatches(s->CodexLifecycleChecksum, CodexLifecycleChecksum(*s))) {
      return std::unexpected(base::Errorf("Codex lifecycle checksum mismatch in %s", path));
    }
  } else if (!s->CodexLifecycleChecksum.empty()) {
    return std::unexpected(base::Errorf("orphaned Codex lifecycle checksum in %s", path));
  }
  if (raw) *raw = std::move(data);
  return s;
}

// Text that is not valid UTF-8 is stored as U+FFFD, so the checksum covers
// the text every reader decodes (an invalid byte would be written as the
// escape \ufffd but read back as the character itself).
void codecValidUTF8(std::string& s) {
  if (!base::ValidUTF8(s)) s = base::ToValidUTF8(s);
}
void codecValidUTF8(std::vector<std::string>& v) {
  for (auto& s : v) codecValidUTF8(s);
}
void codecValidUTF8(std::map<std::string, std::string>& m) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : m) {
    std::string k = key, v = value;
    codecValidUTF8(k);
    codecValidUTF8(v);
    out[k] = v;
  }
  m = std::move(out);
}

bool codecNotExist(const base::Error& err) { return base::Is(err, base::ErrNotExist); }

}  // namespace

base::Result<HomeState> DecodeHomeStateJSON(std::string_view text) { return decodeHomeState(text); }

base::Error decodeOptionalInt64(const nlohmann::json& obj, std::string_view key, std::optional<int64_t>& out) {
  const nlohmann::json* v = base::JSONMember(obj, key);
  if (!v || v->is_null()) return {};
  int64_t value = 0;
  BASE_RETURN_IF_ERROR(base::JSONDecodeInt64(obj, key, value));
  out = value;
  return {};
}

std::string CanonicalRegistryText(const Registry& r) { return base::JSONCompact(registryNode(r)); }
std::string StoredRegistryText(const Registry& r) { return base::JSONFile(registryNode(r)); }
std::string CanonicalHomeStateText(const HomeState& s) { return base::JSONCompact(homeStateNode(s)); }
std::string StoredHomeStateText(const HomeState& s) { return base::JSONFile(homeStateNode(s)); }

std::string RegistryChecksum(const Registry& r) {
  Registry c = r;
  c.Checksum.clear();
  return base::SHA256Hex(CanonicalRegistryText(c));
}

std::string HomeStateChecksum(const HomeState& s) {
  HomeState c = s;
  c.Checksum.clear();
  c.CodexDrainGeneration.clear();
  c.CodexManualRepair = false;
  c.CodexLifecycleChecksum.clear();
  c.RollbackSchemaVersion.reset();
  return base::SHA256Hex(CanonicalHomeStateText(c));
}

std::string CodexLifecycleChecksum(const HomeState& s) {
  return base::SHA256Hex(base::JSONCompact(lifecycleNode(s)));
}

bool CodexLifecycleChecksumRequired(const HomeState& s) {
  return !s.CodexDrainGeneration.empty() || s.RollbackSchemaVersion.has_value();
}

std::vector<std::string> cleanHomes(const std::vector<std::string>& homes) {
  std::set<std::string> seen;
  for (const auto& h : homes) {
    if (base::TrimSpace(h).empty()) continue;
    seen.insert(base::filepath::Clean(h));
  }
  return {seen.begin(), seen.end()};
}

base::Error WriteRegistry(const std::string& path, const Registry& r) {
  Registry c = r;
  c.SchemaVersion = 1;
  codecValidUTF8(c.Homes);
  codecValidUTF8(c.PendingCleanup);
  c.Homes = cleanHomes(c.Homes);
  c.HomesNull = false;
  c.PendingCleanup = cleanHomes(c.PendingCleanup);
  c.Checksum = RegistryChecksum(c);
  std::string text = StoredRegistryText(c);
  BASE_RETURN_IF_ERROR(AtomicWriteFile(path + ".previous", text, 0600));
  return AtomicWriteFile(path, text, 0600);
}

base::Result<RegistryRead> ReadRegistryWithFallback(const std::string& path) {
  auto unsupported = [](const Registry& r) {
    return base::Errorf("unsupported supervisor registry schema %d", r.SchemaVersion);
  };
  auto primary = readRegistryFile(path);
  if (primary && primary->SchemaVersion != 1) return std::unexpected(unsupported(*primary));
  auto copy = readRegistryFile(path + ".previous");
  if (copy && copy->SchemaVersion != 1) copy = std::unexpected(unsupported(*copy));
  RegistryRead out;
  if (!primary && !copy && codecNotExist(primary.error()) && codecNotExist(copy.error())) {
    out.registry = Registry{};
    return out;
  }
  if (!primary) {
    if (!copy) {
      if (copy.error().Message().find("unsupported supervisor registry schema") != std::string::npos) {
        return std::unexpected(copy.error());
      }
      return std::unexpected(primary.error());
    }
    out.registry = *copy;
    out.from_previous = true;
  } else if (copy && copy->Generation > primary->Generation) {
    out.registry = *copy;
    out.from_previous = true;
  } else {
    out.registry = *primary;
  }
  out.registry.Homes = cleanHomes(out.registry.Homes);
  out.registry.HomesNull = false;
  out.registry.PendingCleanup = cleanHomes(out.registry.PendingCleanup);
  return out;
}

base::Result<Registry> ReadRegistry(const std::string& path) {
  BASE_ASSIGN_OR_RETURN(RegistryRead r, ReadRegistryWithFallback(path));
  return r.registry;
}

bool RegistryCopiesAbsent(const std::string& path) {
  return !base::Lstat(path) && !base::Lstat(path + ".previous");
}

base::Error WriteHomeState(const std::string& path, const HomeState& s) {
  HomeState c = s;
  c.SchemaVersion = 1;
  c.Home = base::filepath::Clean(c.Home);
  c.Checksum.clear();
  c.Running = false;
  c.Ready = false;
  for (std::string* f : {&c.Home, &c.Desired, &c.TargetVersion, &c.Active, &c.Previous, &c.Candidate,
                         &c.CodexDrainGeneration, &c.LastOutcome, &c.HandoffID}) {
    codecValidUTF8(*f);
  }
  for (const auto& f : kLaunchSettingFields) codecValidUTF8(c.*f.member);
  codecValidUTF8(c.Versions);
  codecValidUTF8(c.Quarantined);
  std::string current;
  if (readHomeStateFile(path, &current)) {
    BASE_RETURN_IF_ERROR(AtomicWriteFile(path + ".previous", current, 0600));
  }
  c.CodexLifecycleChecksum.clear();
  if (CodexLifecycleChecksumRequired(c)) c.CodexLifecycleChecksum = CodexLifecycleChecksum(c);
  c.Checksum = HomeStateChecksum(c);
  return AtomicWriteFile(path, StoredHomeStateText(c), 0600);
}

base::Result<HomeState> ReadHomeState(const std::string& path) {
  auto primary = readHomeStateFile(path);
  if (!primary) {
    auto copy = readHomeStateFile(path + ".previous");
    if (!copy) return std::unexpected(primary.error());
    primary = std::move(copy);
  }
  if (primary->SchemaVersion != 1) {
    return std::unexpected(base::Errorf("unsupported home runtime schema %d", primary->SchemaVersion));
  }
  return primary;
}

}  // namespace pellmorsupervisor
