#include "internal/pellmorbus/pairing/enroll_journal.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/private_files.h"

namespace pellmorbus {

namespace fp = base::filepath;
// Ordered, so a stored registry entry keeps its members as written.
using ojson = nlohmann::ordered_json;
using ordered = nlohmann::ordered_json;

namespace {

std::string journalPath(const Paths& paths) { return fp::Join(paths.Bus, kEnrollJournalFileName); }

base::Error readString(const ojson& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Errorf("enroll journal: %s must be a string", key);
  out = it->get<std::string>();
  return {};
}

base::Error readStrings(const ojson& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return base::Errorf("enroll journal: %s must be a list", key);
  for (const auto& v : *it) {
    if (!v.is_string()) return base::Errorf("enroll journal: %s must hold strings", key);
    out.push_back(v.get<std::string>());
  }
  return {};
}

base::Result<enrollJournalEntry> decodeEntry(const ojson& obj) {
  if (!obj.is_object()) return std::unexpected(base::Error::New("enroll journal: an entry must be an object"));
  enrollJournalEntry e;
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"enrollment_id", &e.EnrollmentID}, {"daemon_id", &e.DaemonID},     {"handle", &e.Handle},
           {"profile_path", &e.ProfilePath},   {"agent_id", &e.AgentID},       {"credential_id", &e.CredentialID},
           {"base_url", &e.BaseURL},           {"secret_sha256", &e.SecretSHA256},
           {"ferlins_handle", &e.FerlinsHandle}, {"ferlins_home", &e.FerlinsHome}, {"written_at", &e.WrittenAt}}) {
    BASE_RETURN_IF_ERROR(readString(obj, key, *field));
  }
  BASE_RETURN_IF_ERROR(readStrings(obj, "prev_credential_ids", e.PrevCredentialIDs));
  BASE_RETURN_IF_ERROR(readStrings(obj, "prev_secret_sha256", e.PrevSecretSHA256));
  if (auto it = obj.find("prev_ferlins_registry"); it != obj.end() && !it->is_null()) e.PrevFerlinsRegistry = it->dump();
  if (auto it = obj.find("ferlins_expected_primary_profile_state"); it != obj.end() && !it->is_null()) {
    if (!it->is_object()) {
      return std::unexpected(base::Error::New("enroll journal: ferlins_expected_primary_profile_state must be an object"));
    }
    ferlinsPrimaryProfileState st;
    if (auto ex = it->find("Exists"); ex != it->end() && !ex->is_null()) {
      if (!ex->is_boolean()) return std::unexpected(base::Error::New("enroll journal: Exists must be a boolean"));
      st.Exists = ex->get<bool>();
    }
    BASE_RETURN_IF_ERROR(readString(*it, "SHA256", st.SHA256));
    e.FerlinsExpectedPrimaryProfileState = st;
  }
  return e;
}

base::Result<ordered> encodeEntry(const enrollJournalEntry& e) {
  ordered o;
  o["enrollment_id"] = e.EnrollmentID;
  if (!e.DaemonID.empty()) o["daemon_id"] = e.DaemonID;
  o["handle"] = e.Handle;
  o["profile_path"] = e.ProfilePath;
  if (!e.AgentID.empty()) o["agent_id"] = e.AgentID;
  if (!e.CredentialID.empty()) o["credential_id"] = e.CredentialID;
  if (!e.PrevCredentialIDs.empty()) o["prev_credential_ids"] = e.PrevCredentialIDs;
  if (!e.BaseURL.empty()) o["base_url"] = e.BaseURL;
  o["secret_sha256"] = e.SecretSHA256;
  if (!e.PrevSecretSHA256.empty()) o["prev_secret_sha256"] = e.PrevSecretSHA256;
  if (!e.FerlinsHandle.empty()) o["ferlins_handle"] = e.FerlinsHandle;
  if (!e.FerlinsHome.empty()) o["ferlins_home"] = e.FerlinsHome;
  if (!e.PrevFerlinsRegistry.empty()) {
    ordered raw = ordered::parse(e.PrevFerlinsRegistry, nullptr, false);
    if (raw.is_discarded()) return std::unexpected(base::Error::New("enroll journal: prev_ferlins_registry is not JSON"));
    o["prev_ferlins_registry"] = std::move(raw);
  }
  if (e.FerlinsExpectedPrimaryProfileState) {
    o["ferlins_expected_primary_profile_state"] = ordered{{"Exists", e.FerlinsExpectedPrimaryProfileState->Exists},
                                                          {"SHA256", e.FerlinsExpectedPrimaryProfileState->SHA256}};
  }
  o["written_at"] = e.WrittenAt;
  return o;
}

// The values of the lists in order, first occurrences, without empty ones
// and without exclude.
std::vector<std::string> distinctExact(std::initializer_list<const std::vector<std::string>*> lists,
                                       const std::string& exclude) {
  std::vector<std::string> out;
  for (const auto* list : lists) {
    for (const auto& v : *list) {
      if (v.empty() || v == exclude || std::find(out.begin(), out.end(), v) != out.end()) continue;
      out.push_back(v);
    }
  }
  return out;
}

}  // namespace

namespace detail {

base::Result<enrollJournal> decodeEnrollJournal(std::string_view data) {
  ojson doc = ojson::parse(data, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(base::Error::New("enroll journal: invalid JSON"));
  if (!doc.is_object()) return std::unexpected(base::Error::New("enroll journal: must be a JSON object"));
  enrollJournal out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    BASE_ASSIGN_OR_RETURN(enrollJournalEntry e, decodeEntry(it.value()));
    out[it.key()] = std::move(e);
  }
  return out;
}

base::Result<std::string> encodeEnrollJournal(const enrollJournal& journal) {
  ordered doc = ordered::object();
  for (const auto& [id, entry] : journal) {  // ascending ids
    BASE_ASSIGN_OR_RETURN(ordered e, encodeEntry(entry));
    doc[id] = std::move(e);
  }
  return doc.dump(2) + "\n";
}

}  // namespace detail

std::string enrollSecretSHA256(std::string_view secret) { return base::SHA256Hex(secret); }

base::Result<enrollJournal> enrollJournalLoad(const Paths& paths) {
  auto data = base::ReadFile(journalPath(paths));
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return enrollJournal{};
    return std::unexpected(data.error());
  }
  return detail::decodeEnrollJournal(*data);
}

base::Error enrollJournalSave(const Paths& paths, const enrollJournal& journal) {
  BASE_RETURN_IF_ERROR(base::MkdirAll(paths.Bus, 0700));
  auto data = detail::encodeEnrollJournal(journal);
  if (!data) return data.error();
  return WritePrivateFileAtomicExistingDir(journalPath(paths), *data, 0600);
}

base::Error enrollJournalRecord(const Paths& paths, enrollJournalEntry entry) {
  if (entry.WrittenAt.empty()) {
    entry.WrittenAt = base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(base::Now()));
  }
  auto journal = enrollJournalLoad(paths);
  if (!journal) return journal.error();
  if (auto it = journal->find(entry.EnrollmentID); it != journal->end()) {
    const enrollJournalEntry& prev = it->second;
    std::vector<std::string> prevHash{prev.SecretSHA256};
    entry.PrevSecretSHA256 =
        distinctExact({&prevHash, &prev.PrevSecretSHA256, &entry.PrevSecretSHA256}, entry.SecretSHA256);
    std::vector<std::string> ids{prev.CredentialID};
    ids.insert(ids.end(), prev.PrevCredentialIDs.begin(), prev.PrevCredentialIDs.end());
    ids.insert(ids.end(), entry.PrevCredentialIDs.begin(), entry.PrevCredentialIDs.end());
    entry.PrevCredentialIDs = distinctEnrollCredentialIDs(ids, entry.CredentialID);
    if (entry.PrevFerlinsRegistry.empty()) entry.PrevFerlinsRegistry = prev.PrevFerlinsRegistry;
    if (prev.FerlinsExpectedPrimaryProfileState && !enrollJournalProfileSecretMatches(prev).matches) {
      entry.FerlinsExpectedPrimaryProfileState = prev.FerlinsExpectedPrimaryProfileState;
    }
  }
  std::string id = entry.EnrollmentID;
  (*journal)[id] = std::move(entry);
  return enrollJournalSave(paths, *journal);
}

enrollJournalLookupResult enrollJournalLookup(const Paths& paths, std::string_view enrollmentID) {
  auto journal = enrollJournalLoad(paths);
  if (!journal) return {.readFailed = true};
  auto it = journal->find(std::string(enrollmentID));
  if (it == journal->end()) return {};
  return {.entry = it->second, .found = true};
}

void enrollJournalRemove(const Paths& paths, std::string_view enrollmentID) {
  auto journal = enrollJournalLoad(paths);
  if (!journal || journal->erase(std::string(enrollmentID)) == 0) return;
  (void)enrollJournalSave(paths, *journal);
}

base::Error enrollJournalStampMissingDaemonID(const Paths& paths, std::string_view daemonID) {
  std::string id(base::TrimSpace(daemonID));
  if (id.empty()) return {};
  auto journal = enrollJournalLoad(paths);
  if (!journal) return journal.error();
  bool changed = false;
  for (auto& [_, entry] : *journal) {
    if (base::TrimSpace(entry.DaemonID).empty()) {
      entry.DaemonID = id;
      changed = true;
    }
  }
  return changed ? enrollJournalSave(paths, *journal) : base::Error();
}

enrollProfileProof enrollJournalProfileSecretMatches(const enrollJournalEntry& entry) {
  auto data = base::ReadFile(entry.ProfilePath);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return {};
    return {.attributable = true, .unreadable = true};
  }
  ojson doc = ojson::parse(*data, nullptr, false);
  std::string secret;
  if (doc.is_object()) {
    if (auto it = doc.find("agent_secret"); it != doc.end() && it->is_string()) secret = it->get<std::string>();
  }
  if (secret.empty()) return {.attributable = true};
  std::string hash = enrollSecretSHA256(secret);
  bool known = hash == entry.SecretSHA256 ||
               std::find(entry.PrevSecretSHA256.begin(), entry.PrevSecretSHA256.end(), hash) != entry.PrevSecretSHA256.end();
  return {.matches = known, .attributable = true};
}

bool enrollJournalProfileNeedsDaemonRefresh(const Paths& paths, std::string_view handle,
                                            std::string_view profilePath, std::string_view currentDaemonID) {
  std::string_view current = base::TrimSpace(currentDaemonID);
  if (current.empty()) return false;
  auto journal = enrollJournalLoad(paths);
  if (!journal) return false;
  std::string wantPath = fp::Clean(profilePath);
  for (const auto& [_, entry] : *journal) {
    std::string_view daemon = base::TrimSpace(entry.DaemonID);
    if (daemon.empty() || daemon == current) continue;
    if (base::TrimSpace(entry.Handle) != handle || fp::Clean(entry.ProfilePath) != wantPath) continue;
    enrollProfileProof proof = enrollJournalProfileSecretMatches(entry);
    if (proof.matches && !proof.unreadable) return true;
  }
  return false;
}

std::vector<std::string> distinctEnrollCredentialIDs(const std::vector<std::string>& ids, std::string_view exclude) {
  std::vector<std::string> out;
  for (const auto& raw : ids) {
    std::string v(base::TrimSpace(raw));
    if (v.empty() || v == exclude || std::find(out.begin(), out.end(), v) != out.end()) continue;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace pellmorbus
