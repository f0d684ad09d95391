// The enrollment journal: "enroll-journal.json" in the home's bus directory
// records, per enrollment, the agent profile file that agent enrollment
// wrote, under which pairing, and the SHA-256 of every agent secret it put
// there (never a secret), so a later step can prove a profile is still the
// enrollment's own before it removes, restores or refreshes it.
//
// The journal has no lock of its own: every read-modify-write runs under the
// home's lifecycle lock (lifecycle.h). Saves replace the file atomically, so
// readers without the lock see a whole journal.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

inline constexpr std::string_view kEnrollJournalFileName = "enroll-journal.json";

// The state of a team bot's primary profile before an enrollment wrote it
// (JSON keys "Exists" and "SHA256").
struct ferlinsPrimaryProfileState {
  bool Exists = false;
  std::string SHA256;
  bool operator==(const ferlinsPrimaryProfileState&) const = default;
};

struct enrollJournalEntry {
  std::string EnrollmentID;                  // "enrollment_id"
  std::string DaemonID;                      // "daemon_id", left out when empty
  std::string Handle;                        // "handle"
  std::string ProfilePath;                   // "profile_path"
  std::string AgentID;                       // "agent_id", left out when empty
  std::string CredentialID;                  // "credential_id", left out when empty
  std::vector<std::string> PrevCredentialIDs;  // "prev_credential_ids", left out when empty
  std::string BaseURL;                       // "base_url", left out when empty
  std::string SecretSHA256;                  // "secret_sha256"
  std::vector<std::string> PrevSecretSHA256;   // "prev_secret_sha256", left out when empty
  std::string FerlinsHandle;                 // "ferlins_handle", left out when empty
  std::string FerlinsHome;                   // "ferlins_home", left out when empty
  std::string PrevFerlinsRegistry;           // "prev_ferlins_registry": raw JSON text, left out when empty
  std::optional<ferlinsPrimaryProfileState> FerlinsExpectedPrimaryProfileState;  // left out when absent
  std::string WrittenAt;                     // "written_at", RFC 3339 UTC, whole seconds
  bool operator==(const enrollJournalEntry&) const = default;
};

using enrollJournal = std::map<std::string, enrollJournalEntry>;

std::string enrollSecretSHA256(std::string_view secret);

// A missing file is an empty journal.
base::Result<enrollJournal> enrollJournalLoad(const Paths& paths);
base::Error enrollJournalSave(const Paths& paths, const enrollJournal& journal);
// Stamps the time when empty, merges with the earlier entry of the same
// enrollment (history lists, the registry snapshot, the expected primary
// profile state) and saves.
base::Error enrollJournalRecord(const Paths& paths, enrollJournalEntry entry);

struct enrollJournalLookupResult {
  enrollJournalEntry entry;
  bool found = false;
  bool readFailed = false;
};
enrollJournalLookupResult enrollJournalLookup(const Paths& paths, std::string_view enrollmentID);
// Deletes the entry and saves; silent when the journal cannot be read, the id
// is absent or the save fails.
void enrollJournalRemove(const Paths& paths, std::string_view enrollmentID);
// Gives every entry without a daemon id the given one; writes only when
// something changed.
base::Error enrollJournalStampMissingDaemonID(const Paths& paths, std::string_view daemonID);

struct enrollProfileProof {
  bool matches = false;
  bool attributable = false;  // false only when the profile file is missing
  bool unreadable = false;
};
// Whether the entry's profile file still holds a secret the entry knows.
enrollProfileProof enrollJournalProfileSecretMatches(const enrollJournalEntry& entry);
// Whether the profile at the path was installed by an enrollment of another
// pairing and is still that enrollment's.
bool enrollJournalProfileNeedsDaemonRefresh(const Paths& paths, std::string_view handle,
                                            std::string_view profilePath, std::string_view currentDaemonID);
// Trimmed, without empty values, the excluded id and repeats; first
// occurrences in order.
std::vector<std::string> distinctEnrollCredentialIDs(const std::vector<std::string>& ids, std::string_view exclude);

namespace detail {
base::Result<enrollJournal> decodeEnrollJournal(std::string_view data);
base::Result<std::string> encodeEnrollJournal(const enrollJournal& journal);
}  // namespace detail

}  // namespace pellmorbus
