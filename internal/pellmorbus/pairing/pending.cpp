/*
 * Stores, reads and retires the single pending pairing record of a home. Loading yields the record
 * together with the file's observation and presence, and those two values must be handed to the
 * later replace or delete so that a change made in between is noticed. Saving refuses to displace
 * a record that is still live, and consuming makes a used record unusable even when its file
 * cannot be deleted. Decoding checks and normalizes what it reads, whereas encoding writes the
 * fields as they are.
 */
#include "internal/pellmorbus/pairing/pending.h"

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/json_record.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/bus_config.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/pairing/device_code.h"
#include "internal/pellmorbus/pairing/matching.h"

namespace pellmorbus {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

bool pendingBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Tells an expired time from an unreadable one: both return false, but only the expired one sets
// parsed to true. An expiry equal to the current time is already past. parsed may be null.
bool expiresInFuture(std::string_view expiresAt, bool* parsed) {
  auto t = base::ParseRFC3339(base::TrimSpace(expiresAt));
  if (parsed) *parsed = static_cast<bool>(t);
  return t && *t > base::Now();
}

// The file's fields; the reader keeps its own, looser rules (a member of the
// wrong kind makes the whole file invalid JSON).
constexpr base::JSONField<busPairPending> kBusPairPendingFields[] = {
    {"version", &busPairPending::Version},
    {"base_url", &busPairPending::BaseURL},
    {"label", &busPairPending::Label},
    {"force", &busPairPending::Force},
    {"selected_account", &busPairPending::SelectedAccount, base::kJSONOmitEmpty},
    {"selected_name", &busPairPending::SelectedName, base::kJSONOmitEmpty},
    {"auth_observation", &busPairPending::AuthObservation, base::kJSONOmitEmpty},
    {"device_code", &busPairPending::DeviceCode},
    {"user_code", &busPairPending::UserCode},
    {"verification_uri", &busPairPending::VerificationURI},
    {"verification_uri_complete", &busPairPending::VerificationURIComplete},
    {"interval", &busPairPending::Interval},
    {"started_at", &busPairPending::StartedAt},
    {"expires_at", &busPairPending::ExpiresAt},
    {"lifecycle_epoch", &busPairPending::LifecycleEpoch},
};

}  // namespace

std::string encodeBusPairPending(const busPairPending& p) {
  ordered o = ordered::object();
  // The ordered object keeps the order of the field table, which fixes the key order in the file.
  // Reordering the table changes the written bytes.
  base::WriteJSONFields(o, p, kBusPairPendingFields);
  return o.dump(2) + "\n";
}

base::Result<busPairPending> decodeBusPairPending(std::string_view data) {
  json doc = json::parse(data, nullptr, false);
  // The parse runs without exceptions, so broken text gives a discarded value. That value, like an
  // array or a bare number, is not an object and ends here.
  if (!doc.is_object()) return std::unexpected(base::Error::New("pending CLI pairing is not valid JSON"));
  busPairPending p;
  // The struct's default is the current version, so a file without "version" would pass the check
  // below if this were not cleared first.
  p.Version = 0;
  try {
    auto text = [&](const char* key, std::string& out) {
      // An absent or null member keeps the struct's default. A number where text belongs throws,
      // and the catch below turns that into the error result.
      if (auto it = doc.find(key); it != doc.end() && !it->is_null()) out = it->get<std::string>();
    };
    if (auto it = doc.find("version"); it != doc.end() && !it->is_null()) p.Version = it->get<int64_t>();
    text("base_url", p.BaseURL);
    text("label", p.Label);
    if (auto it = doc.find("force"); it != doc.end() && !it->is_null()) p.Force = it->get<bool>();
    text("selected_account", p.SelectedAccount);
    text("selected_name", p.SelectedName);
    text("auth_observation", p.AuthObservation);
    text("device_code", p.DeviceCode);
    text("user_code", p.UserCode);
    text("verification_uri", p.VerificationURI);
    text("verification_uri_complete", p.VerificationURIComplete);
    if (auto it = doc.find("interval"); it != doc.end() && !it->is_null()) p.Interval = it->get<int64_t>();
    text("started_at", p.StartedAt);
    text("expires_at", p.ExpiresAt);
    if (auto it = doc.find("lifecycle_epoch"); it != doc.end() && !it->is_null()) {
      p.LifecycleEpoch = it->get<uint64_t>();
    }
  } catch (const json::exception&) {  // a member of the wrong type
    return std::unexpected(base::Error::New("pending CLI pairing is not valid JSON"));
  }
  // Required fields are judged after trimming, so a device code of spaces counts as missing.
  // Label, verification_uri and started_at may be empty. A record with version 1 or 3 is refused
  // with this same message.
  if (p.Version != kBusPairPendingVersion || pendingBlank(p.BaseURL) || pendingBlank(p.DeviceCode) ||
      pendingBlank(p.UserCode) || pendingBlank(p.VerificationURIComplete) || pendingBlank(p.ExpiresAt)) {
    return std::unexpected(base::Error::New("pending CLI pairing is missing required fields"));
  }
  BASE_RETURN_IF_ERROR(validateBusPairPending(busPairPendingCore{.BaseURL = p.BaseURL,
                                                                 .DeviceCode = p.DeviceCode,
                                                                 .UserCode = p.UserCode,
                                                                 .VerificationURIComplete = p.VerificationURIComplete,
                                                                 .SelectedAccount = p.SelectedAccount,
                                                                 .SelectedName = p.SelectedName}));
  p.BaseURL = NormalizeOrigin(p.BaseURL).value();
  // A stored interval of 0 or -5 becomes 3, so a decoded record has a positive interval.
  if (p.Interval <= 0) p.Interval = 3;
  return p;
}

busPairPendingState loadBusPairPendingState(const Paths& paths) {
  busPairPendingState st;
  auto file = LoadPrivateBusFile(kBusPairPendingFileName, paths);
  if (!file) {
    st.err = file.error();
    return st;
  }
  // Set before decoding, so a file with an invalid record still gives the caller the observation
  // and presence that discardBusPairPending takes.
  st.observation = file->Version;
  st.present = file->Exists;
  if (!file->Exists) return st;
  auto record = decodeBusPairPending(file->Content);
  if (!record) {
    st.err = record.error();
    return st;
  }
  st.exists = true;
  st.record = std::move(*record);
  return st;
}

// Takes the record by value because the base URL is rewritten to its normalized origin before it
// is compared and stored. An existing file that cannot be read or decoded stops the save instead
// of being overwritten.
base::Error saveBusPairPending(const Paths& paths, busPairPending record) {
  auto origin = NormalizeOrigin(record.BaseURL);
  if (!origin || origin->empty()) return base::Error::New("pending CLI pairing has an invalid origin");
  record.BaseURL = *origin;
  busPairPendingState current = loadBusPairPendingState(paths);
  if (current.err) return current.err;
  if (current.exists) {
    bool parsed = false;
    bool live = expiresInFuture(current.record.ExpiresAt, &parsed);
    // An expiry that cannot be parsed blocks like a live one, since nothing shows that the record
    // is over. With an expiry of 03:19:05Z, a save at 03:10:00Z is refused and one at 03:20:00Z
    // goes on to the replacement.
    if (live || !parsed) {
      if (sameBusPairBaseURL(current.record.BaseURL, record.BaseURL)) {
        return base::Errorf("a pending CLI pairing already exists for %s; finish it with `%s`", current.record.BaseURL,
                            PellmorCommandFor(paths, "bus pair --resume"));
      }
      return base::Errorf("a pending CLI pairing already exists for %s; finish or remove it before starting one for %s",
                          current.record.BaseURL, record.BaseURL);
    }
  }
  // Uses the observation from the load above, so the expiry decision and the write concern the
  // same file contents. A file changed between the two gives false and the concurrency error.
  auto replaced = ReplacePrivateBusFileIfCurrent(kBusPairPendingFileName, current.observation, current.present,
                                                 encodeBusPairPending(record), paths);
  if (!replaced) return replaced.error();
  if (!*replaced) {
    return base::Error::New("pending CLI pairing changed concurrently; finish the current pairing with `" +
                            PellmorCommandFor(paths, "bus pair --resume") + "`");
  }
  return {};
}

base::Error discardBusPairPending(std::string_view observation, bool present, const Paths& paths) {
  auto deleted = DeletePrivateBusFileIfCurrent(kBusPairPendingFileName, observation, present, paths);
  if (!deleted) return deleted.error();
  if (!*deleted) return base::Error::New("pending CLI pairing changed concurrently; kept the newer request");
  return {};
}

// Unlike discardBusPairPending, this treats a file changed by someone else as success, because the
// record to be removed is no longer there. Only a failed delete leads to the rewrite.
base::Error consumeBusPairPending(std::string_view observation, bool present, const Paths& paths,
                                  const busPairPending& record) {
  auto deleted = DeletePrivateBusFileIfCurrent(kBusPairPendingFileName, observation, present, paths);
  if (deleted) return {};  // deleted, or changed meanwhile
  busPairPending expired = record;
  // A time long past parses and lies before now, so a later saveBusPairPending may replace the
  // record.
  expired.ExpiresAt = "1970-01-01T00:00:00Z";
  auto replaced = ReplacePrivateBusFileIfCurrent(kBusPairPendingFileName, observation, present,
                                                 encodeBusPairPending(expired), paths);
  // Only a failed call is an error here. A false result means the file changed in the meantime, so
  // the consumed record is gone anyway.
  if (!replaced) {
    return base::Errorf("could not clear or expire consumed pending pairing: %v; %w", deleted.error().Message(),
                        replaced.error());
  }
  return {};
}

// A malformed observation or an unreadable credential is an error, not false, so the caller can
// tell "changed" from "could not check".
base::Result<bool> busPairObservationMatches(std::string_view observation, const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(DaemonAuthObservation want, ParseDaemonAuthObservation(observation));
  BASE_ASSIGN_OR_RETURN(DaemonAuthObservation now, ObserveDaemonAuth(paths));
  return want.exists == now.exists && want.observation == now.observation;
}

// Compares instants, not texts: "2026-01-02T03:04:05Z" equals "2026-01-02T04:04:05+01:00". Two
// identical texts that do not parse are unequal.
bool sameBusPairStartedAt(std::string_view a, std::string_view b) {
  auto ta = base::ParseRFC3339(base::TrimSpace(a));
  auto tb = base::ParseRFC3339(base::TrimSpace(b));
  return ta && tb && *ta == *tb;
}

}  // namespace pellmorbus
