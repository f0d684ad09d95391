// Pairing credentials: validation, canonical records and the reads.
#include "internal/pellmorbus/home/daemon_auth.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/home/trusted_bus_files.h"

namespace pellmorbus {

namespace {

base::Error authFail(std::string_view message) { return base::Error::New(std::string(message)); }

// The normalized form of origin when it is valid and not empty.
std::optional<std::string> normalizedNonEmpty(std::string_view origin) {
  // Folds a failed normalization and an empty result into one answer, so callers only test whether
  // a value is there.
  auto normalized = NormalizeOrigin(origin);
  if (!normalized || normalized->empty()) return std::nullopt;
  return *normalized;
}

}  // namespace

const base::Error ErrDaemonAuthUntrusted = base::Error::Sentinel("daemon auth file is not trusted");

std::string UntrustedDaemonAuthNextStep(const Paths& paths) {
  // Both paths are quoted for the shell because the message contains chmod commands meant to be
  // copied as they stand.
  const std::string file = base::ShellQuoteWord(base::filepath::Join(paths.Bus, std::string(kDaemonAuthFileName)));
  const std::string bus = base::ShellQuoteWord(paths.Bus);
  return base::Sprintf(
      "make %s a private file of yours (`chmod 600 %s`, and `chmod 700 %s` for its folder; move it aside if it is a "
      "link or not yours), then run the command again",
      file, file, bus);
}

namespace detail {

bool daemonAuthProjection::AnyPresent() const {
  // Tests whether each optional is set, not what it holds: an AccountID that is present but empty
  // still counts.
  return DaemonID || Token || BaseURL || AccountID || OwnerHandle || Label || Capabilities ||
         PairedAt;
}

bool daemonAuthProjection::AllPresent() const {
  return DaemonID && Token && BaseURL && AccountID && OwnerHandle && Label && Capabilities &&
         PairedAt;
}

// Sets every optional even from an empty string, so AllPresent holds for the result whatever the
// record contains.
daemonAuthProjection projectionOf(const DaemonAuth& auth) {
  daemonAuthProjection p;
  p.DaemonID = auth.DaemonID;
  p.Token = auth.Token;
  p.BaseURL = auth.BaseURL;
  p.AccountID = auth.AccountID;
  p.OwnerHandle = auth.OwnerHandle;
  p.Label = auth.Label;
  p.Capabilities = auth.Capabilities;
  p.PairedAt = auth.PairedAt;
  return p;
}

base::Result<std::string> requireNormalizedOrigin(std::string_view origin) {
  auto normalized = normalizedNonEmpty(origin);
  if (!normalized) {
    return std::unexpected(authFail("daemon auth origin must be a valid nonempty http(s) origin"));
  }
  return *normalized;
}

// Works on its own copy and rewrites only BaseURL. DaemonID and Token must not be blank, but the
// trimming is just for that test, so surrounding whitespace stays in the returned record.
base::Result<DaemonAuth> canonicalDaemonAuth(DaemonAuth auth) {
  if (base::TrimSpace(auth.DaemonID).empty() || base::TrimSpace(auth.Token).empty()) {
    return std::unexpected(authFail("daemon auth requires daemon_id and daemon_token"));
  }
  auto origin = requireNormalizedOrigin(auth.BaseURL);
  // Replaces the helper's error with one that names base_url, the field the caller has to correct.
  if (!origin) return std::unexpected(authFail("daemon auth requires a valid nonempty base_url origin"));
  auth.BaseURL = std::move(*origin);
  return auth;
}

// The counterpart of canonicalDaemonAuth for data already on disk: it rejects a base_url that is
// not in normalized form instead of rewriting it.
base::Error validateStoredDaemonAuth(std::string_view key, const DaemonAuth& auth) {
  if (base::TrimSpace(auth.DaemonID).empty() || base::TrimSpace(auth.Token).empty()) {
    return authFail("daemon auth file contains a record missing required fields");
  }
  auto base_url = normalizedNonEmpty(auth.BaseURL);
  if (!base_url || *base_url != auth.BaseURL) {
    return authFail("daemon auth file contains a record with an invalid or non-normalized base_url");
  }
  // Lookups search the map with a normalized origin, so a key that differed from its record's
  // base_url could hide the record or return one for another origin.
  if (key != auth.BaseURL) return authFail("daemon auth file origin key does not match record base_url");
  // The capability list is a value type here and can never be null.
  return {};
}

base::Error validateDaemonAuthEnvelope(const daemonAuthEnvelope& envelope) {
  // An envelope without records is invalid, so "no credentials" cannot be stored as an empty list.
  if (envelope.SchemaVersion != 1 || envelope.Origins.empty()) {
    return authFail("daemon auth file has an invalid v1 envelope");
  }
  auto compat = normalizedNonEmpty(envelope.CompatOrigin);
  if (!compat || *compat != envelope.CompatOrigin) {
    return authFail("daemon auth file has an invalid compat_origin");
  }
  std::set<std::string> seen;
  for (const auto& [key, auth] : envelope.Origins) {
    auto normalized = normalizedNonEmpty(key);
    if (!normalized) return authFail("daemon auth file contains an invalid origin key");
    // Map keys are distinct as strings, yet two spellings can normalize to one origin. This pass
    // covers all keys before the next loop begins, so such a pair is reported as a collision and
    // not as a non-normalized key.
    if (!seen.insert(*normalized).second) {
      return authFail("daemon auth file contains origin keys that normalize to the same origin");
    }
  }
  for (const auto& [key, auth] : envelope.Origins) {
    // The dereference relies on the loop above having returned already for any key without a
    // normalized form.
    if (*normalizedNonEmpty(key) != key) {
      return authFail("daemon auth file contains a non-normalized origin key");
    }
    BASE_RETURN_IF_ERROR(validateStoredDaemonAuth(key, auth));
  }
  const daemonAuthProjection& p = envelope.Projection;
  auto record = envelope.Origins.find(envelope.CompatOrigin);
  // compat_origin may name an origin that has no record. There is then nothing to repeat at the
  // top level, so even one projection field is an error.
  if (record == envelope.Origins.end()) {
    if (p.AnyPresent()) return authFail("daemon auth file has stale legacy projection fields");
    return {};
  }
  if (!p.AllPresent()) return authFail("daemon auth file has an incomplete legacy projection");
  const DaemonAuth& a = record->second;
  // AllPresent above guarantees that every optional dereferenced here holds a value.
  if (*p.DaemonID != a.DaemonID || *p.Token != a.Token || *p.BaseURL != a.BaseURL ||
      *p.AccountID != a.AccountID || *p.OwnerHandle != a.OwnerHandle || *p.Label != a.Label ||
      *p.Capabilities != a.Capabilities || *p.PairedAt != a.PairedAt) {
    return authFail("daemon auth file legacy projection does not match compat_origin");
  }
  return {};
}

}  // namespace detail

// --- decoding bytes -----------------------------------------------------------

base::Result<DaemonAuthMap> DecodeDaemonAuths(std::string_view data) {
  BASE_ASSIGN_OR_RETURN(auto read, detail::parseDaemonAuthData(data, ""));
  return std::move(read.envelope.Origins);
}

base::Result<std::optional<DaemonAuth>> DecodeDaemonAuthForOrigin(std::string_view data,
                                                                  std::string_view origin) {
  // The origin is checked before the bytes are parsed, so an invalid origin is the error reported
  // even when the data is bad too.
  BASE_ASSIGN_OR_RETURN(std::string normalized, detail::requireNormalizedOrigin(origin));
  BASE_ASSIGN_OR_RETURN(DaemonAuthMap auths, DecodeDaemonAuths(data));
  auto it = auths.find(normalized);
  // An origin without a record is a success holding an empty optional, distinct from a failure to
  // decode.
  if (it == auths.end()) return std::optional<DaemonAuth>();
  return std::optional<DaemonAuth>(it->second);
}

// --- reading the file ---------------------------------------------------------

namespace detail {

namespace {

base::Result<daemonAuthRead> readOpenedDaemonAuthFile(base::Result<trustedBusFile> opened,
                                                      const Paths& paths) {
  // Both errors are wrapped, so base::Is finds ErrDaemonAuthUntrusted as well as the underlying
  // cause.
  if (!opened) return std::unexpected(base::Errorf("%w: %w", ErrDaemonAuthUntrusted, opened.error()));
  // A missing file skips the parser and yields the default read: format kMissing and an empty map.
  if (!opened->exists) return daemonAuthRead{};
  auto data = base::ReadAll(opened->file.get());
  if (!data) return std::unexpected(authFail("could not read daemon auth file"));
  return parseDaemonAuthData(*data, paths.Principal.Origin);
}

}  // namespace

base::Result<daemonAuthRead> readDaemonAuthFile(const Paths& paths) {
  return readOpenedDaemonAuthFile(openTrustedPrivateBusFile(std::string(kDaemonAuthFileName), paths),
                                  paths);
}

base::Result<daemonAuthRead> readDaemonAuthFileWithoutMigration(const Paths& paths) {
  return readOpenedDaemonAuthFile(openTrustedDaemonAuthFileWithoutMigration(paths), paths);
}

base::Result<DaemonAuthMap> migrateLegacyDaemonAuthLocal(const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(auto lock, acquireDaemonAuthLock(paths, "could not lock daemon auth file"));
  // Callers may have read the file before this lock was taken, so it is read again here and only
  // this second result decides.
  BASE_ASSIGN_OR_RETURN(daemonAuthRead read, readDaemonAuthFile(paths));
  // Another process may have migrated or removed the file in the meantime; its current records are
  // then returned and nothing is written.
  if (read.format != daemonAuthFormat::kLegacy) return std::move(read.envelope.Origins);
  // Checked only once a write is certain, so a fresh seal does not block the return above.
  BASE_RETURN_IF_ERROR(ensureDaemonAuthTeardownUnsealed(paths));
  auto data = marshalDaemonAuthEnvelope(read.envelope);
  // When marshalling fails, the short circuit skips the write and the old file stays in place.
  // Marshalling takes the envelope by value, which leaves the records intact for the return below.
  if (!data || writePrivateBusFileAtomic(std::string(kDaemonAuthFileName), *data, paths)) {
    return std::unexpected(authFail("could not migrate daemon auth file"));
  }
  return std::move(read.envelope.Origins);
}

base::Result<DaemonAuthMap> migrateLegacyDaemonAuth(const Paths& paths) {
  BASE_RETURN_IF_ERROR(prepareDaemonAuthWriteDirs(paths));
  DaemonAuthMap result;
  // The root home's lock, where coordination applies, is taken before the home's own lock inside
  // the step. The step can only return an error, so the map travels out through the captured
  // `result`.
  BASE_RETURN_IF_ERROR(withDaemonAuthRootCoordination(paths, [&]() -> base::Error {
    auto migrated = migrateLegacyDaemonAuthLocal(paths);
    if (!migrated) return migrated.error();
    result = std::move(*migrated);
    return {};
  }));
  return result;
}

}  // namespace detail

base::Result<DaemonAuthMap> LoadDaemonAuths(const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(detail::daemonAuthRead read, detail::readDaemonAuthFile(paths));
  // Only a legacy file leads to the locks and a write; other formats are answered from this first
  // read.
  if (read.format == detail::daemonAuthFormat::kLegacy) return detail::migrateLegacyDaemonAuth(paths);
  return std::move(read.envelope.Origins);
}

base::Result<DaemonAuthMap> ReadDaemonAuthsWithoutMigration(const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(detail::daemonAuthRead read,
                        detail::readDaemonAuthFileWithoutMigration(paths));
  return std::move(read.envelope.Origins);
}

base::Result<std::optional<DaemonAuth>> LoadDaemonAuthForOrigin(std::string_view origin,
                                                                const Paths& paths) {
  // Normalizing first means an invalid origin fails before the load, which could otherwise migrate
  // the file.
  BASE_ASSIGN_OR_RETURN(std::string normalized, detail::requireNormalizedOrigin(origin));
  BASE_ASSIGN_OR_RETURN(DaemonAuthMap auths, LoadDaemonAuths(paths));
  auto it = auths.find(normalized);
  if (it == auths.end()) return std::optional<DaemonAuth>();
  return std::optional<DaemonAuth>(it->second);
}

base::Result<std::optional<DaemonAuth>> LoadDaemonAuth(const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(DaemonAuthMap auths, LoadDaemonAuths(paths));
  std::string_view selected = base::TrimSpace(paths.Principal.Origin);
  if (!selected.empty()) {
    BASE_ASSIGN_OR_RETURN(std::string normalized, detail::requireNormalizedOrigin(selected));
    auto it = auths.find(normalized);
    // A selected origin without a record gives no credential, even when the home holds exactly one
    // for another origin; the single-record shortcut below applies only when nothing is selected.
    if (it == auths.end()) return std::optional<DaemonAuth>();
    return std::optional<DaemonAuth>(it->second);
  }
  if (auths.empty()) return std::optional<DaemonAuth>();
  // With no origin selected, zero records give an empty optional, one gives that record, and two
  // or more give the ambiguity error listing their origins.
  if (auths.size() == 1) return std::optional<DaemonAuth>(auths.begin()->second);
  DaemonAuthAmbiguityError ambiguity;
  for (const auto& [origin, auth] : auths) ambiguity.Origins.push_back(origin);  // ascending
  return std::unexpected(
      base::Error::WithPayload(std::string(kDaemonAuthAmbiguityMessage), std::move(ambiguity)));
}

}  // namespace pellmorbus
