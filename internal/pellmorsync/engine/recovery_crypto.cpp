/*
 * Seals recovery content with AES-GCM under a per-host key, publishes it in the principal's
 * recovery store so that an interrupted publication can be finished later, and limits how much
 * space such data takes. A preserved recovery goes through the host lock, reconciliation, sealing,
 * expiry with admission, and then journal, envelope, database row, sidecar and journal removal, in
 * that order. Reconciliation reads the same files back and completes or drops whatever an earlier
 * run left half done. The functions named Locked take no lock themselves and rely on their caller
 * holding the host generation lock. Usage walks supply the byte and file totals that admission
 * compares with the principal and host limits.
 */
#include "internal/pellmorsync/engine/recovery_crypto.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/dir.h"
#include "internal/base/encoding.h"
#include "internal/base/exec.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/engine/agent_admission.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kUnindexedOriginalPath = "(unknown; recovered after interrupted publication)";

// Overwrites secret bytes before their buffer goes away.
void wipeRecoverySecret(std::string& s) {
  // OPENSSL_cleanse is used because a plain memset on a buffer that is about to die may be
  // optimized away. It covers size() bytes, so the wipe has to come before clear() sets the size
  // to zero.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Wipes every string of a decoded JSON document (the keyring's key texts).
void wipeRecoveryJSONStrings(json& doc) {
  if (doc.is_string()) {
    wipeRecoverySecret(doc.get_ref<std::string&>());
  } else if (doc.is_structured()) {
    // Recurses through arrays and object values; object member names are left as they are.
    for (auto& v : doc) wipeRecoveryJSONStrings(v);
  }
}

// True only for exactly n hex digits, in either case. It decides which directory names count as
// principal keys.
bool isRecoveryHexText(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    // The cast matters: passing a negative char to isxdigit is undefined behaviour.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// a + b into out; false on overflow.
bool addRecoveryCounts(int64_t a, int64_t b, int64_t& out) { return !__builtin_add_overflow(a, b, &out); }

base::Error recoveryQuotaExceeded() { return base::Error::New("agent recovery quota exceeded"); }

base::Result<pellmorbus::Paths> recoveryHostPaths(const agentRecoveryHostInfo& info) {
  return pellmorbus::ResolvePaths(info.HostHome);
}

std::string recoveryStoreOf(const pellmorbus::Paths& paths) { return fp::Join(paths.Home, "sync", "recovery"); }

// A file that is already gone counts as success, so a cleanup cut short halfway can simply be run
// again.
base::Error unlinkRecoveryFileIfPresent(const std::string& path) {
  base::Error err = base::Unlink(path);
  return err && !base::Is(err, base::ErrNotExist) ? err : base::Error();
}

// ---- Publication journals ----

// Reads and checks the publication journal at journalPath of store.
base::Result<recoveryItem> readRecoveryPublication(const std::string& store, const std::string& journalPath) {
  BASE_ASSIGN_OR_RETURN(fileRead read, readRegularFileNoFollow(journalPath));
  auto item = decodeRecoveryPublication(read.data);
  if (!item) return std::unexpected(base::Errorf("invalid recovery publication journal %s", journalPath));
  const std::string artifact = fp::Clean(item->ArtifactPath);
  // The ID must be a single path component, and both paths must be the ones derived from it. For
  // store /s and ID a-1, the artifact has to be /s/a-1 plus the envelope suffix and the journal
  // /s/a-1 plus the publication suffix. Without this a journal could direct later reads and writes
  // outside the store. The artifact comparison comes first, which guarantees that the substr
  // length below cannot wrap.
  const bool safe = !item->ID.empty() && item->ID.find('/') == std::string::npos && item->ID != "." &&
                    item->ID != ".." && artifact == fp::Join(fp::Clean(store), item->ID + std::string(kRecoveryEnvelopeSuffix)) &&
                    fp::Clean(journalPath) ==
                        artifact.substr(0, artifact.size() - kRecoveryEnvelopeSuffix.size()) + std::string(kRecoveryPublicationSuffix);
  if (!safe) return std::unexpected(base::Errorf("unsafe recovery publication journal %s", journalPath));
  return item;
}

// The entry's status when it is a file that is neither a directory nor a
// symbolic link; nullopt to pass it by (or when it vanished).
base::Result<std::optional<base::Stat>> recoveryStorePlainEntry(const std::string& path) {
  auto st = base::Lstat(path);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return std::optional<base::Stat>{};
    return std::unexpected(st.error());
  }
  if (st->IsDir() || st->IsSymlink()) return std::optional<base::Stat>{};
  return std::optional<base::Stat>(*st);
}

// ---- Usage walks ----

struct recoveryUsageWalk {
  // When set, each publication journal also adds the size of the sidecar that is still to be
  // written for it.
  bool countPending = false;
  int64_t byteLimit = 0;
  int64_t fileLimit = 0;
  recoveryUsage total;

  base::Error add(int64_t bytes, int64_t files) {
    // Negative amounts are refused because they would lower the totals and hide real usage.
    if (bytes < 0 || files < 0) return recoveryQuotaExceeded();
    // On overflow the builtin still stores the wrapped value, so total is meaningless after an
    // error; dirtyUsageUnder returns the error without reading it.
    if (!addRecoveryCounts(total.Bytes, bytes, total.Bytes) || !addRecoveryCounts(total.Files, files, total.Files)) {
      return recoveryQuotaExceeded();
    }
    // The limits are inclusive: with a byte limit of 100, 60 plus 40 passes and 60 plus 41 fails.
    if (total.Bytes > byteLimit || total.Files > fileLimit) return recoveryQuotaExceeded();
    return base::Error();
  }

  base::Error entry(const std::string& path) {
    auto st = base::Lstat(path);
    // An entry that vanished between the directory listing and this call counts as nothing instead
    // of failing the walk.
    if (!st) return base::Is(st.error(), base::ErrNotExist) ? base::Error() : st.error();
    // Links are refused, not skipped or followed, so the total cannot leave out or wander into
    // data elsewhere.
    if (st->IsSymlink()) return base::Error::New("recovery store contains a symlink");
    if (st->IsDir()) return dir(path);
    if (!st->IsRegular()) return base::Error::New("recovery store contains a non-regular file");
    BASE_RETURN_IF_ERROR(add(st->size, 1));
    if (countPending && path.ends_with(kRecoveryPublicationSuffix)) {
      // The journal itself was counted above; this adds only the sidecar that reconciliation would
      // still create from it.
      BASE_ASSIGN_OR_RETURN(recoveryUsage pending, pendingRecoverySidecarReservation(fp::Dir(path), path));
      BASE_RETURN_IF_ERROR(add(pending.Bytes, pending.Files));
    }
    return base::Error();
  }

  base::Error dir(const std::string& path) {
    auto entries = base::ReadDir(path);
    if (!entries) return base::Is(entries.error(), base::ErrNotExist) ? base::Error() : entries.error();
    for (const base::DirEntry& e : *entries) BASE_RETURN_IF_ERROR(entry(fp::Join(path, e.name)));
    return base::Error();
  }
};

// The real directory of an agent tree's entry, or the unsafe-entry error.
base::Result<bool> realRecoveryDirectory(const std::string& path, std::string_view unsafe) {
  auto st = base::Lstat(path);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return false;
    return std::unexpected(st.error());
  }
  if (!st->IsDir()) return std::unexpected(base::Error::New(std::string(unsafe)));
  return true;
}

// ---- The keyring ----

std::string recoveryKeyringAccount(const std::string& hostHome, std::string_view keyID) {
  // Hashing the cleaned home gives each host home its own account names in a shared OS keyring.
  // The result has the form host-, 24 hex digits, a colon, then the key ID.
  return "host-" + base::SHA256Hex(fp::Clean(hostHome)).substr(0, 24) + ":" + std::string(keyID);
}

}  // namespace

// Each copy of a record wipes its own key text when it is destroyed, including on early error
// returns.
recoveryKeyRecord::~recoveryKeyRecord() { wipeRecoverySecret(Key); }

// Finds the host home and principal key for a set of paths, or returns a value with IsAgent unset
// when there is no principal binding. An explicit binding wins; otherwise the location of the home
// directory decides.
agentRecoveryHostInfo agentRecoveryHost(const pellmorbus::Paths& paths) {
  if (!paths.SyncHostHome.empty() && !paths.SyncPrincipalID.empty()) {
    return {fp::Clean(paths.SyncHostHome), paths.SyncPrincipalID, true};
  }
  if (paths.Home.empty()) return {};
  const std::string home = fp::Clean(paths.Home);
  const std::string key = fp::Base(home);
  const std::string principals = fp::Dir(home);
  const std::string sync = fp::Dir(principals);
  // The expected layout is host/sync/principals/key. For /h/sync/principals/ followed by 24 hex
  // digits, the host home is /h and the digits are the principal key; a different parent name or
  // key length means no binding.
  if (!isRecoveryHexText(key, 24) || fp::Base(principals) != "principals" || fp::Base(sync) != "sync") return {};
  return {fp::Dir(sync), key, true};
}

std::string recoveryKeyringPath(std::string_view hostHome) {
  return fp::Join(hostHome, "sync", "recovery-keys", "keys.json");
}

// Creates a random key and returns it with its new ID. The key text goes to the OS keyring when
// that accepts it, and otherwise stays in the record, from where it is written to the key file.
base::Result<std::pair<std::string, recoveryKeyRecord>> generateRecoveryKeyRecord(const std::string& hostHome) {
  BASE_ASSIGN_OR_RETURN(std::string key, base::RandomBytes(base::AESGCM::kKeySize));
  std::string text = base::Base64RawStdEncode(key);
  // The raw key is no longer needed once its base64 text exists.
  wipeRecoverySecret(key);
  auto idBytes = base::RandomBytes(8);
  if (!idBytes) {
    wipeRecoverySecret(text);
    return std::unexpected(idBytes.error());
  }
  std::pair<std::string, recoveryKeyRecord> out;
  out.first = "rk_" + base::HexEncode(*idBytes);
  recoveryKeyRecord& r = out.second;
  r.CreatedAt = pellmorsync::Now();
  const std::string account = recoveryKeyringAccount(hostHome, out.first);
  // KeyringStore returns an error value, so the negation means success. Failure is not reported to
  // the caller; it only selects the file fallback.
  if (!pellmorsync::KeyringStore(std::string(kRecoveryKeyringService), account, text)) {
    r.Storage = "os-keyring";
    r.Account = account;
    wipeRecoverySecret(text);
  } else {
    r.Storage = "file-fallback";
    r.Key = std::move(text);
  }
  return out;
}

// Loads and checks the host's keyring. When the file is missing and create is set, it makes a
// keyring with one key; any other read error is returned, so an unreadable keyring is never
// replaced by a new one.
base::Result<recoveryKeyring> loadRecoveryKeyringLocked(const std::string& hostHome, bool create) {
  const std::string path = recoveryKeyringPath(hostHome);
  auto read = readRegularFileNoFollow(path);
  if (!read) {
    if (!base::Is(read.error(), base::ErrNotExist)) return std::unexpected(read.error());
    if (!create) return std::unexpected(base::Error::New("recovery keyring is unavailable"));
    BASE_ASSIGN_OR_RETURN(auto made, generateRecoveryKeyRecord(hostHome));
    recoveryKeyring k;
    k.Version = 1;
    k.CurrentID = made.first;
    k.Keys.emplace(made.first, made.second);
    ojson doc;
    buildRecoveryKeyringJSON(k, doc);
    base::Error err = writeJSON0600(path, doc);
    // The JSON copies of the key text are wiped before the write error is examined, so a failed
    // write does not leave them behind in doc.
    for (auto& rec : doc["keys"]) wipeRecoverySecret(rec["key"].get_ref<std::string&>());
    BASE_RETURN_IF_ERROR(err);
    // The keyring is made durable before it is returned, because an envelope sealed under a key
    // lost in a crash could not be opened again.
    BASE_RETURN_IF_ERROR(syncDurableFileAndParent(path));
    return k;
  }
  // Any group or other permission bit is refused: 0640 and 077 leaves 040, while 0600 leaves zero.
  if ((read->stat.Perm() & 077) != 0) {
    wipeRecoverySecret(read->data);
    return std::unexpected(base::Error::New("recovery keyring is not private"));
  }
  // The key text now exists both in the read buffer and in the parsed document, and each is wiped
  // as soon as the next form has been produced. This also happens when parsing or decoding fails.
  auto doc = base::ParseJSON(read->data);
  wipeRecoverySecret(read->data);
  std::optional<recoveryKeyring> k;
  if (doc) {
    k = decodeRecoveryKeyring(*doc);
    wipeRecoveryJSONStrings(*doc);
  }
  if (!k || k->Version != 1 || k->CurrentID.empty() || k->Keys.empty()) {
    return std::unexpected(base::Error::New("recovery keyring is corrupt"));
  }
  // Sealing looks up CurrentID, so a keyring whose current key is absent is rejected here as a
  // whole.
  if (!k->Keys.contains(k->CurrentID)) return std::unexpected(base::Error::New("recovery keyring current key is missing"));
  return std::move(*k);
}

// Reads the keyring under the host lock and releases the lock before returning. It never creates
// keys, since a new key could not open an existing envelope.
base::Result<recoveryKeyring> loadExistingRecoveryKeyring(const std::string& hostHome) {
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths host, pellmorbus::ResolvePaths(hostHome));
  BASE_ASSIGN_OR_RETURN(syncLock lock, acquireAgentGenerationHostLock(host));
  auto k = loadRecoveryKeyringLocked(hostHome, false);
  base::Error closeErr = lock.Close();
  // A load error takes precedence over a failure to close the lock.
  if (k && closeErr) return std::unexpected(closeErr);
  return k;
}

// Builds the cipher for one key ID, fetching the key text from wherever its record says it is
// stored. The intermediate text and the decoded key are wiped once used.
base::Result<base::AESGCM> recoveryAEAD(const std::string&, const recoveryKeyring& keyring, std::string_view keyID) {
  auto it = keyring.Keys.find(std::string(keyID));
  if (it == keyring.Keys.end()) return std::unexpected(base::Error::New("recovery key is unavailable"));
  const recoveryKeyRecord& r = it->second;
  std::string text;
  if (r.Storage == "os-keyring") {
    if (r.Account.empty()) return std::unexpected(base::Error::New("recovery keyring account is missing"));
    auto secret = pellmorsync::KeyringRead(std::string(kRecoveryKeyringService), r.Account);
    if (!secret) return std::unexpected(base::Error::New("recovery OS keyring is unavailable"));
    text = std::move(*secret);
  } else if (r.Storage.empty() || r.Storage == "file-fallback") {
    text = r.Key;
  } else {
    return std::unexpected(base::Error::New("recovery key storage is unsupported"));
  }
  auto key = base::Base64RawStdDecode(text);
  wipeRecoverySecret(text);
  // Text that decodes to the wrong length is refused as well, and those decoded bytes are still
  // wiped.
  if (!key || key->size() != base::AESGCM::kKeySize) {
    if (key) wipeRecoverySecret(*key);
    return std::unexpected(base::Error::New("recovery key is corrupt"));
  }
  auto cipher = base::AESGCM::New(*key);
  wipeRecoverySecret(*key);
  return cipher;
}

// ---- Envelopes ----

namespace {
// Builds the authenticated data that ties a ciphertext to its principal and recovery ID; opening
// it under another pair fails. The zero byte marks the boundary, so the pairs ab, c and a, bc give
// different data.
std::string recoveryAAD(std::string_view principalKey, std::string_view recoveryID) {
  std::string aad(principalKey);
  aad.push_back('\0');
  aad.append(recoveryID);
  return aad;
}
}  // namespace

// Seals plaintext under the current key and encodes the envelope, creating the keyring on first
// use. The key ID is stored in the envelope so that decryption can choose the same key even if the
// current one differs by then.
base::Result<std::string> sealRecoveryArtifactLocked(const std::string& hostHome, std::string_view principalKey,
                                                     std::string_view recoveryID, std::string_view plaintext) {
  BASE_ASSIGN_OR_RETURN(recoveryKeyring keyring, loadRecoveryKeyringLocked(hostHome, true));
  BASE_ASSIGN_OR_RETURN(base::AESGCM cipher, recoveryAEAD(hostHome, keyring, keyring.CurrentID));
  // AES-GCM must not reuse a nonce with the same key, so each seal draws a new one and stores it
  // beside the ciphertext.
  BASE_ASSIGN_OR_RETURN(std::string nonce, base::RandomBytes(base::AESGCM::kNonceSize));
  BASE_ASSIGN_OR_RETURN(std::string sealed, cipher.Seal(nonce, plaintext, recoveryAAD(principalKey, recoveryID)));
  return encodeRecoveryEnvelope({.Version = 1,
                                 .KeyID = keyring.CurrentID,
                                 .PrincipalID = std::string(principalKey),
                                 .RecoveryID = std::string(recoveryID),
                                 .Nonce = base::Base64RawStdEncode(nonce),
                                 .Ciphertext = base::Base64RawStdEncode(sealed)});
}

// Opens an envelope for the principal that paths are bound to. The visible header fields are
// compared first, which gives a clear error for a foreign envelope; the authenticated data then
// enforces the same binding cryptographically.
base::Result<std::string> decryptRecoveryEnvelope(std::string_view recovery_id, std::string_view envelope,
                                                  const pellmorbus::Paths& paths) {
  const agentRecoveryHostInfo info = agentRecoveryHost(paths);
  if (!info.IsAgent) return std::unexpected(base::Error::New("encrypted recovery is outside a principal binding"));
  auto e = decodeRecoveryEnvelope(envelope);
  if (!e || e->Version != 1 || e->PrincipalID != info.PrincipalKey || e->RecoveryID != recovery_id) {
    return std::unexpected(base::Error::New("recovery envelope is corrupt or belongs to another principal"));
  }
  BASE_ASSIGN_OR_RETURN(recoveryKeyring keyring, loadExistingRecoveryKeyring(info.HostHome));
  BASE_ASSIGN_OR_RETURN(base::AESGCM cipher, recoveryAEAD(info.HostHome, keyring, e->KeyID));
  auto nonce = base::Base64RawStdDecode(e->Nonce);
  // The length is checked here so that a damaged nonce is reported as such before the cipher is
  // used.
  if (!nonce || nonce->size() != base::AESGCM::kNonceSize) {
    return std::unexpected(base::Error::New("recovery envelope nonce is corrupt"));
  }
  auto sealed = base::Base64RawStdDecode(e->Ciphertext);
  if (!sealed) return std::unexpected(base::Error::New("recovery envelope ciphertext is corrupt"));
  auto plain = cipher.Open(*nonce, *sealed, recoveryAAD(info.PrincipalKey, recovery_id));
  if (!plain) return std::unexpected(base::Errorf("decrypt recovery: %w", plain.error()));
  return plain;
}

// Seals data and writes it to path while holding the host lock, so the admission check and the
// write are not interleaved with another holder of that lock.
base::Error writeEncryptedAgentDirtyFile(const std::string& path, std::string_view record_id, std::string_view data,
                                         const pellmorbus::Paths& paths) {
  const agentRecoveryHostInfo info = agentRecoveryHost(paths);
  if (!info.IsAgent) return base::Error::New("encrypted dirty state requires a principal binding");
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths host, recoveryHostPaths(info));
  BASE_ASSIGN_OR_RETURN(syncLock lock, acquireAgentGenerationHostLock(host));
  BASE_ASSIGN_OR_RETURN(std::string envelope, sealRecoveryArtifactLocked(info.HostHome, info.PrincipalKey, record_id, data));
  auto st = base::Lstat(path);
  // Only a missing target or a regular file may be written to; a link or directory at path is
  // refused.
  if (st && !st->IsRegular()) return base::Error::New("agent dirty state target is not a regular file");
  if (!st && !base::Is(st.error(), base::ErrNotExist)) return st.error();
  // Admission counts the whole envelope and one file even when an existing file is being replaced,
  // so a rewrite needs room for both versions.
  BASE_RETURN_IF_ERROR(checkAgentDirtyAdmissionLocked(static_cast<int64_t>(envelope.size()), 1, paths));
  BASE_RETURN_IF_ERROR(atomicWriteFile(path, envelope, 0600));
  return lock.Close();
}

// ---- Publication and reconciliation ----

base::Error ensureRecoverySidecarLocked(bool checkAdmission, const pellmorbus::Paths& paths, const recoveryItem& item) {
  const std::string expected = marshalJSONFile(item);
  const std::string sidecar = recoverySidecarPath(item.ArtifactPath);
  auto read = readRegularFileNoFollow(sidecar);
  if (read) {
    if (read->data == expected) return base::Error();
    return base::Errorf("recovery sidecar %s conflicts with indexed recovery", sidecar);
  }
  if (!base::Is(read.error(), base::ErrNotExist)) return read.error();
  if (checkAdmission) {
    BASE_RETURN_IF_ERROR(checkAgentDirtyAdmissionLocked(static_cast<int64_t>(expected.size()), 1, paths));
  }
  return atomicWriteFile(sidecar, expected, 0600);
}

// Brings files and database rows back into agreement in two passes: first it settles leftover
// journals, then it gives rows to envelopes that have none. The caller must hold the host lock, or
// a publication still in progress could be taken for an interrupted one.
base::Error reconcileRecoveryPublications(const base::Context& ctx, syncState& state, const pellmorbus::Paths& paths) {
  const std::string store = recoveryStoreOf(paths);
  auto entries = base::ReadDir(store);
  if (!entries) return base::Is(entries.error(), base::ErrNotExist) ? base::Error() : entries.error();

  // Publications a crash interrupted.
  for (const base::DirEntry& e : *entries) {
    if (!e.name.ends_with(kRecoveryPublicationSuffix)) continue;
    const std::string journal = fp::Join(store, e.name);
    BASE_ASSIGN_OR_RETURN(std::optional<base::Stat> plain, recoveryStorePlainEntry(journal));
    if (!plain) continue;
    BASE_ASSIGN_OR_RETURN(recoveryItem item, readRecoveryPublication(store, journal));
    auto artifact = base::Lstat(item.ArtifactPath);
    if (!artifact) {
      if (!base::Is(artifact.error(), base::ErrNotExist)) return artifact.error();
      // A journal without its envelope means the run stopped before any ciphertext was stored, so
      // there is nothing to recover and only the journal is removed.
      BASE_RETURN_IF_ERROR(unlinkRecoveryFileIfPresent(journal));
      BASE_RETURN_IF_ERROR(pellmorsync::SyncDir(store));
      continue;
    }
    auto found = state.findRecovery(ctx, item.ID);
    // The journal carries the full item, so a row that was never inserted can be rebuilt from it
    // with its original metadata.
    if (!found) {
      if (!base::Is(found.error(), errNoRows)) return found.error();
      BASE_RETURN_IF_ERROR(state.insertRecovery(ctx, item));
    } else if (found->ArtifactPath != item.ArtifactPath || found->VisibleID != item.VisibleID) {
      return base::Errorf("recovery publication %s conflicts with indexed recovery", item.ID);
    }
    // No admission check here: the sidecar was already included when the publication was admitted,
    // and refusing it now would leave the publication unfinished.
    BASE_RETURN_IF_ERROR(ensureRecoverySidecarLocked(false, paths, item));
    // The journal goes last. If a step above fails, it is still there and the next pass repeats
    // the work.
    BASE_RETURN_IF_ERROR(unlinkRecoveryFileIfPresent(journal));
    BASE_RETURN_IF_ERROR(pellmorsync::SyncDir(store));
  }

  // Envelopes no row points at.
  BASE_ASSIGN_OR_RETURN(std::vector<recoveryItem> rows, state.listRecoveries(ctx, true));
  std::set<std::string> indexed;
  for (const recoveryItem& r : rows) indexed.insert(fp::Clean(r.ArtifactPath));
  const std::string principalKey = agentRecoveryHost(paths).PrincipalKey;
  for (const base::DirEntry& e : *entries) {
    if (!e.name.ends_with(kRecoveryEnvelopeSuffix)) continue;
    const std::string path = fp::Join(store, e.name);
    BASE_ASSIGN_OR_RETURN(std::optional<base::Stat> plain, recoveryStorePlainEntry(path));
    if (!plain || indexed.contains(fp::Clean(path))) continue;
    BASE_ASSIGN_OR_RETURN(fileRead read, readRegularFileNoFollow(path));
    const std::string id = e.name.substr(0, e.name.size() - kRecoveryEnvelopeSuffix.size());
    auto env = decodeRecoveryEnvelope(read.data);
    // Only the header is compared with this principal and the file name; nothing is decrypted. A
    // mismatch ends the reconciliation with an error and leaves the file in place.
    if (!env || env->Version != 1 || env->PrincipalID != principalKey || env->RecoveryID != id) {
      return base::Errorf("unindexed recovery ciphertext %s is invalid", path);
    }
    // The original path and slug are not in the envelope, so placeholders are stored. The creation
    // time comes from the file's modification time, which makes a repeated pass build the same
    // item and therefore the same sidecar bytes.
    recoveryItem item{.ID = id,
                      .VisibleID = "unindexed:" + id,
                      .Slug = "",
                      .OriginalPath = std::string(kUnindexedOriginalPath),
                      .ArtifactPath = path,
                      .Reason = std::string(kReasonUnindexedEncryptedRecovery),
                      .Status = std::string(kRecoveryPending),
                      .CreatedAt = std::chrono::time_point_cast<base::TimePoint::duration>(read.stat.mtime)};
    // The sidecar must precede the row. If the run stops between them, the envelope is still
    // unindexed and the next pass finds a matching sidecar; with the row first, the envelope would
    // be skipped from then on and the sidecar never written.
    BASE_RETURN_IF_ERROR(ensureRecoverySidecarLocked(true, paths, item));
    BASE_RETURN_IF_ERROR(state.insertRecovery(ctx, item));
  }
  return base::Error();
}

// Runs the reconciliation under the host lock. Paths without a principal binding have nothing to
// reconcile and succeed at once.
base::Error reconcileAgentRecoveryStoreOnOpen(const base::Context& ctx, syncState& state,
                                              const pellmorbus::Paths& paths) {
  const agentRecoveryHostInfo info = agentRecoveryHost(paths);
  if (!info.IsAgent) return base::Error();
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths host, recoveryHostPaths(info));
  BASE_ASSIGN_OR_RETURN(syncLock lock, acquireAgentGenerationHostLock(host));
  BASE_RETURN_IF_ERROR(reconcileRecoveryPublications(ctx, state, paths));
  return lock.Close();
}

// Stores content as a new encrypted recovery with its row and sidecar. An error part of the way
// through leaves the journal behind, from which a later reconciliation finishes or discards the
// publication.
base::Error preserveEncryptedRecovery(const base::Context& ctx, syncState& state, std::string_view visible_id,
                                      std::string_view slug, std::string_view original_path,
                                      std::string_view reason, std::string_view content, std::string_view prefix,
                                      const pellmorbus::Paths& paths, base::TimePoint created_at) {
  const std::string store = recoveryStoreOf(paths);
  BASE_RETURN_IF_ERROR(
      mkdirAllDurableWith(store, 0700, [](const std::string& d) { return pellmorsync::SyncDir(d); }));
  const agentRecoveryHostInfo info = agentRecoveryHost(paths);
  if (!info.IsAgent) return base::Error::New("encrypted recovery requires a principal binding");
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths host, recoveryHostPaths(info));
  BASE_ASSIGN_OR_RETURN(syncLock lock, acquireAgentGenerationHostLock(host));
  BASE_RETURN_IF_ERROR(reconcileRecoveryPublications(ctx, state, paths));

  BASE_ASSIGN_OR_RETURN(std::string suffix, base::RandomBytes(16));
  // Sixteen random bytes give 32 hex digits after the prefix, so two recoveries with the same
  // prefix do not collide in practice.
  const std::string id = std::string(prefix) + "-" + base::HexEncode(suffix);
  const std::string artifact = fp::Join(store, id + std::string(kRecoveryEnvelopeSuffix));
  const recoveryItem item{.ID = id,
                          .VisibleID = std::string(visible_id),
                          .Slug = std::string(slug),
                          .OriginalPath = std::string(original_path),
                          .ArtifactPath = artifact,
                          .Reason = std::string(reason),
                          .Status = std::string(kRecoveryPending),
                          .CreatedAt = created_at};
  BASE_ASSIGN_OR_RETURN(std::string envelope, sealRecoveryArtifactLocked(info.HostHome, info.PrincipalKey, id, content));
  const std::string sidecar = marshalJSONFile(item);
  const std::string publication = encodeRecoveryPublication(item);
  // Admission covers the peak, when envelope, sidecar and journal all exist. With sizes of 1000,
  // 300 and 320, it asks for 1620 bytes and 3 files, although the journal is removed at the end.
  const int64_t add = static_cast<int64_t>(envelope.size() + sidecar.size() + publication.size());
  // This comes before the first write, so a refused recovery leaves no partial files.
  BASE_RETURN_IF_ERROR(maintainAgentRecoveryStoreLocked(ctx, state, add, 3, created_at, paths));

  const std::string journal = fp::Join(store, id + std::string(kRecoveryPublicationSuffix));
  // The journal has to be on disk before the envelope; otherwise a crash in between would leave an
  // envelope whose original path, slug and reason are lost.
  BASE_RETURN_IF_ERROR(atomicWriteFile(journal, publication, 0600));
  BASE_RETURN_IF_ERROR(atomicWriteFile(artifact, envelope, 0600));
  // The row follows the envelope so that it does not refer to a file that was not yet written.
  BASE_RETURN_IF_ERROR(state.insertRecovery(ctx, item));
  BASE_RETURN_IF_ERROR(atomicWriteFile(recoverySidecarPath(artifact), sidecar, 0600));
  BASE_RETURN_IF_ERROR(unlinkRecoveryFileIfPresent(journal));
  BASE_RETURN_IF_ERROR(pellmorsync::SyncDir(store));
  return lock.Close();
}

// ---- Expiry and admission ----

base::Error maintainAgentRecoveryStoreLocked(const base::Context& ctx, syncState& state, int64_t add_bytes,
                                             int64_t add_files, base::TimePoint now,
                                             const pellmorbus::Paths& paths) {
  BASE_RETURN_IF_ERROR(reconcileRecoveryPublications(ctx, state, paths));
  const base::TimePoint cutoff = now - kAgentRecoveryExpiry;
  BASE_ASSIGN_OR_RETURN(std::vector<recoveryItem> rows, state.listRecoveries(ctx, true));
  for (const recoveryItem& r : rows) {
    // A guard reason is the fixed prefix followed by exactly 64 more characters. Such rows, and
    // the descriptor cleanup rows, do not expire by age.
    const bool guard = r.Reason.starts_with(kRetiredDescriptorGuardReason) &&
                       r.Reason.size() == kRetiredDescriptorGuardReason.size() + 64;
    if (guard || r.Reason == kReasonRetiredDescriptorCleanup) continue;
    // A row without a creation time is kept, since its age is unknown. A row created exactly at
    // the cutoff is expired; one tick later it stays.
    if (r.CreatedAt == base::TimePoint{} || r.CreatedAt > cutoff) continue;
    // Files go before the row. If the run stops in between, the row is still there to drive the
    // next attempt; with the row gone first, reconciliation would adopt the remaining envelope as
    // unindexed.
    BASE_RETURN_IF_ERROR(unlinkRecoveryFileIfPresent(r.ArtifactPath));
    BASE_RETURN_IF_ERROR(unlinkRecoveryFileIfPresent(recoverySidecarPath(r.ArtifactPath)));
    BASE_RETURN_IF_ERROR(state.deleteRecovery(ctx, r.ID));
  }
  return checkAgentDirtyAdmissionLocked(add_bytes, add_files, paths);
}

// Checks the addition against the principal's limits, the host's limits including reservations,
// and the free disk space. It changes nothing, and usage already over a limit fails even for an
// addition of zero.
base::Error checkAgentDirtyAdmissionLocked(int64_t add_bytes, int64_t add_files, const pellmorbus::Paths& paths) {
  const int64_t principalBytes = pellmorsync::ManagedFileByteQuota();
  const std::string syncDir = fp::Join(paths.Home, "sync");
  BASE_ASSIGN_OR_RETURN(recoveryUsage own, agentDirtyUsageUnderLimit(syncDir, principalBytes, kAgentRecoveryFileLimit));
  const agentRecoveryHostInfo info = agentRecoveryHost(paths);
  if (!info.IsAgent) return base::Error::New("agent recovery capacity requires a principal binding");
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths host, recoveryHostPaths(info));
  BASE_ASSIGN_OR_RETURN(std::string parent, pellmorsync::AgentRootsParent(host));
  BASE_ASSIGN_OR_RETURN(recoveryUsage all, hostRecoveryUsage(parent));
  // The sync directories may not exist yet, so the nearest existing directory is used to identify
  // the filesystem and measure its free space.
  BASE_ASSIGN_OR_RETURN(std::string probe, nearestExistingDirectory(syncDir));
  BASE_ASSIGN_OR_RETURN(std::string hostProbe, nearestExistingDirectory(fp::Join(info.HostHome, "sync")));
  BASE_ASSIGN_OR_RETURN(std::string fs, pellmorsync::FilesystemID(probe));
  BASE_ASSIGN_OR_RETURN(std::string hostFs, pellmorsync::FilesystemID(hostProbe));
  BASE_ASSIGN_OR_RETURN(agentRecoveryReservations reserved,
                        agentGenerationReservationsForRecovery(info.HostHome, info.PrincipalKey, fs, hostFs));

  int64_t ownBytes = 0, hostBytes = 0, hostReserved = 0, ownFiles = 0, hostFiles = 0, hostFilesReserved = 0;
  // Each sum is overflow-checked before it is compared, and the && chain stops at the first
  // failure. add_bytes may be negative as long as the resulting totals are not; add_files may not.
  const bool fits = add_files >= 0 && addRecoveryCounts(add_bytes, own.Bytes, ownBytes) && ownBytes >= 0 &&
                    addRecoveryCounts(add_bytes, all.Bytes, hostBytes) && hostBytes >= 0 &&
                    addRecoveryCounts(hostBytes, reserved.RecoveryBytes, hostReserved) &&
                    addRecoveryCounts(add_files, own.Files, ownFiles) &&
                    addRecoveryCounts(add_files, all.Files, hostFiles) &&
                    addRecoveryCounts(hostFiles, reserved.RecoveryFiles, hostFilesReserved) &&
                    ownBytes <= principalBytes && hostReserved <= kHostRecoveryByteLimit &&
                    ownFiles <= kAgentRecoveryFileLimit && hostFilesReserved <= kHostRecoveryFileLimit;
  if (!fits) return base::Error::New("agent recovery quota exceeded; refusing work without deleting unexpired recovery");

  BASE_ASSIGN_OR_RETURN(int64_t available, pellmorsync::AvailableDiskBytes(probe));
  const int64_t reserve = reserved.Bytes != 0 ? kAgentRecoveryReserveReserved : kAgentRecoveryReserve;
  // The need is the base reserve plus outstanding reservations plus the addition. With 100, 30 and
  // 20 that is 150, so 150 available bytes pass and 149 do not. A negative addition counts as
  // zero, so it cannot shrink the reserve.
  int64_t need = 0;
  if (reserved.Bytes < 0 || !addRecoveryCounts(reserve, reserved.Bytes, need) ||
      !addRecoveryCounts(need, std::max<int64_t>(add_bytes, 0), need) || available < need) {
    return base::Error::New("insufficient free-space reserve for agent recovery");
  }
  return base::Error();
}

// Simpler admission for the recovery directory alone: it takes no reservations or host totals into
// account, and it refuses negative additions outright.
base::Error checkHumanRetiredGuardAdmission(int64_t add_bytes, int64_t add_files, const pellmorbus::Paths& paths) {
  const int64_t limit = pellmorsync::ManagedFileByteQuota();
  const std::string syncDir = fp::Join(paths.Home, "sync");
  BASE_ASSIGN_OR_RETURN(recoveryUsage used,
                        dirtyUsageUnder(fp::Join(syncDir, "recovery"), false, limit, kHumanGuardFileLimit));
  int64_t bytes = 0, files = 0;
  if (add_bytes < 0 || add_files < 0 || !addRecoveryCounts(add_bytes, used.Bytes, bytes) ||
      !addRecoveryCounts(add_files, used.Files, files) || bytes > limit || files > kHumanGuardFileLimit) {
    return base::Error::New(
        "retired descriptor recovery quota exceeded; refusing projection update without unlinking guarded inodes");
  }
  BASE_ASSIGN_OR_RETURN(std::string probe, nearestExistingDirectory(syncDir));
  BASE_ASSIGN_OR_RETURN(int64_t available, pellmorsync::AvailableDiskBytes(probe));
  int64_t need = 0;
  if (!addRecoveryCounts(add_bytes, kHumanGuardReserve, need) || available < need) {
    return base::Error::New("insufficient free-space reserve for retired descriptor recovery");
  }
  return base::Error();
}

// ---- Usage ----

base::Result<recoveryUsage> dirtyUsageUnder(const std::string& root, bool countPending, int64_t byteLimit,
                                            int64_t fileLimit) {
  recoveryUsageWalk walk{.countPending = countPending, .byteLimit = byteLimit, .fileLimit = fileLimit};
  BASE_RETURN_IF_ERROR(walk.entry(fp::Clean(root)));
  return walk.total;
}

// Tells how much a journal will still add when it is reconciled. That is zero if its envelope is
// missing, since the journal will be dropped, or if the sidecar exists, since the walk counts that
// file itself.
base::Result<recoveryUsage> pendingRecoverySidecarReservation(const std::string& recoveryDir,
                                                              const std::string& pendingFile) {
  BASE_ASSIGN_OR_RETURN(recoveryItem item, readRecoveryPublication(recoveryDir, pendingFile));
  auto artifact = base::Lstat(item.ArtifactPath);
  if (!artifact) {
    if (base::Is(artifact.error(), base::ErrNotExist)) return recoveryUsage{};
    return std::unexpected(artifact.error());
  }
  auto sidecar = base::Lstat(recoverySidecarPath(item.ArtifactPath));
  if (sidecar) return recoveryUsage{};
  if (!base::Is(sidecar.error(), base::ErrNotExist)) return std::unexpected(sidecar.error());
  // Uses the same serialization as the sidecar writer, so the reserved size is the size that will
  // be written.
  return recoveryUsage{.Bytes = static_cast<int64_t>(marshalJSONFile(item).size()), .Files = 1};
}

base::Result<recoveryUsage> agentDirtyUsageUnderLimit(const std::string& syncDir, int64_t byteLimit,
                                                      int64_t fileLimit) {
  BASE_ASSIGN_OR_RETURN(recoveryUsage recovery,
                        dirtyUsageUnder(fp::Join(syncDir, "recovery"), true, byteLimit, fileLimit));
  // Both directories share one budget, and the second walk gets what the first left. With a limit
  // of 100 and 70 used by recovery, push-journal may hold 30; this also keeps the sum below from
  // exceeding the limit.
  BASE_ASSIGN_OR_RETURN(recoveryUsage journal, dirtyUsageUnder(fp::Join(syncDir, "push-journal"), false,
                                                               byteLimit - recovery.Bytes, fileLimit - recovery.Files));
  return recoveryUsage{.Bytes = recovery.Bytes + journal.Bytes, .Files = recovery.Files + journal.Files};
}

// Sums usage over each principal root below the parent and each of its current, generation and
// retired bundles. Older bundles count because their recovery data still occupies the host's
// space.
base::Result<recoveryUsage> hostRecoveryUsage(const std::string& agentRootsParent) {
  auto roots = base::ReadDir(agentRootsParent);
  if (!roots) {
    if (base::Is(roots.error(), base::ErrNotExist)) return recoveryUsage{};
    return std::unexpected(roots.error());
  }
  recoveryUsage total;
  for (const base::DirEntry& r : *roots) {
    // Names that are not principal keys are passed over, but a matching name that is not a real
    // directory is an error.
    if (!isRecoveryHexText(r.name, 24)) continue;
    const std::string root = fp::Join(agentRootsParent, r.name);
    BASE_ASSIGN_OR_RETURN(bool present, realRecoveryDirectory(root, "principal recovery parent contains an unsafe entry"));
    if (!present) continue;
    auto bundles = base::ReadDir(root);
    if (!bundles) {
      if (base::Is(bundles.error(), base::ErrNotExist)) continue;
      return std::unexpected(bundles.error());
    }
    for (const base::DirEntry& b : *bundles) {
      if (b.name != "current" && !b.name.starts_with(".generation-") && !b.name.starts_with(".retired-")) continue;
      const std::string bundle = fp::Join(root, b.name);
      BASE_ASSIGN_OR_RETURN(bool real, realRecoveryDirectory(bundle, "agent bundle parent contains an unsafe entry"));
      if (!real) continue;
      BASE_ASSIGN_OR_RETURN(recoveryUsage u,
                            agentDirtyUsageUnderLimit(fp::Join(bundle, "state", "sync"),
                                                      kHostRecoveryByteLimit - total.Bytes,
                                                      kHostRecoveryFileLimit - total.Files));
      total.Bytes += u.Bytes;
      total.Files += u.Files;
    }
  }
  return total;
}

// ---- The default OS keyring client ----

namespace {
// Bounds a keyring helper that hangs, for instance while waiting for an unlock prompt, because key
// lookups may happen with the host lock held.
constexpr auto kSecretToolBound = std::chrono::seconds(5);
}  // namespace

base::Error secretToolStore(const std::string& service, const std::string& account, const std::string& secret) {
  base::Command cmd;
  cmd.argv = {"secret-tool", "store", "--label=pellmor local sync recovery key", "service", service, "account", account};
  // The secret is passed on standard input, since command-line arguments can be visible to other
  // processes.
  cmd.stdin_data = secret;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kSecretToolBound);
  base::CommandResult r = base::RunCommand(ctx, cmd);
  cancel();
  // Wipes the command's copy before the result is examined, so it happens on failure too; the
  // caller still owns and wipes its own string.
  wipeRecoverySecret(*cmd.stdin_data);
  if (r.err) return base::Errorf("secret-tool store: %w", r.err);
  return base::Error();
}

// Returns the stored secret, treating empty output as an error so that a missing entry is not
// mistaken for a key. The caller has to wipe the result.
base::Result<std::string> secretToolLookup(const std::string& service, const std::string& account) {
  base::Command cmd;
  cmd.argv = {"secret-tool", "lookup", "service", service, "account", account};
  cmd.stdout_limit = 4096;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kSecretToolBound);
  base::CommandResult r = base::RunCommand(ctx, cmd);
  cancel();
  std::string secret = std::move(r.stdout_data);
  // Output received before a failure or timeout may hold part of the secret, so it is wiped before
  // the error is returned.
  if (r.err || secret.empty()) {
    wipeRecoverySecret(secret);
    return std::unexpected(r.err ? base::Errorf("secret-tool lookup: %w", r.err)
                                 : base::Error::New("secret-tool lookup: no secret"));
  }
  // Removes one trailing newline, which is not part of the base64 key text.
  if (secret.back() == '\n') secret.pop_back();
  return secret;
}

}  // namespace pellmorsync::detail
