/*
 * Decides whether a Docker container, volume or network belongs to a principal by reading its
 * labels back, and creates or removes it only on that evidence. The checks rest on one inspect
 * step whose failure travels inside the error as a payload; callers read it to tell a missing
 * resource, an engine that gave no answer and a foreign owner apart. The second half keeps a small
 * ledger file per principal key that records which namespaces own a home volume and with which
 * labels. Loading validates the file strictly, saving keeps to the same limits, and entries in the
 * older bare form stay marked legacy until labels found in Docker confirm them.
 */
#include "cmd/pellmor/docker/ownership.h"

#include <algorithm>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/private_open.h"

namespace pellmor::cmd {
namespace {

using ownershipJSON = nlohmann::ordered_json;

const base::Error& ownershipInvalidLedger() {
  static const base::Error e = base::Error::New("invalid principal runtime volume ownership ledger");
  return e;
}

// Walks wrapped and joined errors depth first.
const principalDockerInspectError* ownershipFindInspectError(const base::Error& err) {
  // An error's own payload is looked at before its causes, so the outermost inspect failure wins.
  // The result points into the error's payload: use it only while err is alive.
  if (!err) return nullptr;
  if (const std::any* p = err.Payload()) {
    if (const auto* e = std::any_cast<principalDockerInspectError>(p)) return e;
  }
  for (const base::Error& c : err.Causes()) {
    if (const auto* e = ownershipFindInspectError(c)) return e;
  }
  return nullptr;
}

// Makes sure the object exists with our labels. One that already matches is kept as it is, a
// missing one is created, and both a foreign one and an unanswered question end in an error with
// nothing created.
base::Error ownershipEnsureObject(const base::Context& ctx, const std::string& docker, const std::string& kind,
                                  const std::string& name, const principalDockerTarget& target,
                                  const principalDockerArgs& createPrefix) {
  principalDockerLabels labels = principalDockerOwnershipLabels(target);
  base::Error err = verifyPrincipalDockerResource(ctx, docker, kind, name, labels);
  if (!err) return {};
  // Comes before the collision message so that an engine that does not answer is not reported as
  // someone else's resource. A label mismatch holds no inspect error and falls through to the
  // refusal below.
  if (dockerEngineFailed(err)) {
    return base::Errorf("could not ask Docker about principal runtime %s %s: %w", kind, name, err);
  }
  if (!dockerResourceMissing(err)) return base::Errorf("refusing principal runtime %s collision: %w", kind, err);
  // The labels are options and the name is the positional argument, so the name goes last.
  principalDockerArgs args = createPrefix;
  for (const auto& [k, v] : labels) {
    args.push_back("--label");
    args.push_back(k + "=" + v);
  }
  args.push_back(name);
  principalDockerOutput out = runPrincipalDockerCommand(ctx, docker, args);
  if (out.err) {
    return base::Errorf("create principal runtime %s: %w (%s)", kind, out.err, base::TrimSpace(out.output));
  }
  // Success of the create command does not prove ownership: docker volume create also succeeds
  // when a volume of that name already exists, and leaves its labels alone. Reading them back
  // catches one that appeared after the first check.
  if (base::Error v = verifyPrincipalDockerResource(ctx, docker, kind, name, labels)) {
    return base::Errorf("verify principal runtime %s ownership: %w", kind, v);
  }
  return {};
}

// The loader rebuilds this name and compares it with the recorded one, so a change of the pattern
// would make existing ledgers fail to load.
std::string ownershipVolumeName(const std::string& ns, const std::string& key) {
  return "pellmor-principal-home-" + ns + "-" + key;
}

}  // namespace

// Capitals are refused: 0123456789abcdef passes and 0123456789ABCDEF does not. Surrounding space
// counts towards the length, so callers trim first.
bool principalHex16(std::string_view s) {
  if (s.size() != 16) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The same set is put on new objects, compared on existing ones and written to the ledger. A label
// added here would make objects created before it fail verification, because a label they lack
// reads as empty.
principalDockerLabels principalDockerOwnershipLabels(const principalDockerTarget& t) {
  return {{"pellmor.runtime", std::string(kPrincipalRuntimeLabelValue)},
          {"pellmor.owner.host", t.owner.host},
          {"pellmor.owner.daemon", t.owner.daemon},
          {"pellmor.owner.environment", t.owner.environment},
          {"pellmor.owner.namespace", t.owner.ns},
          {"pellmor.principal", t.key}};
}

namespace {

// One inspect of a resource with a format; its output trimmed. A failure
// carries the inspect error (dockerResourceMissing reads it).
base::Result<std::string> ownershipInspect(const base::Context& ctx, const std::string& docker,
                                           const std::string& kind, const std::string& name,
                                           const std::string& format) {
  principalDockerArgs args;
  // Containers go through the plain inspect, whose wording for a missing one is "no such object";
  // dockerResourceMissing knows that form for this kind.
  if (kind == "container") {
    args = {"inspect", "--format", format, name};
  } else if (kind == "volume" || kind == "network") {
    args = {kind, "inspect", "--format", format, name};
  } else {
    return std::unexpected(base::Error::New("invalid Docker resource kind"));
  }
  principalDockerOutput out = runPrincipalDockerCommand(ctx, docker, args);
  std::string trimmed(base::TrimSpace(out.output));
  if (out.err) {
    // The trimmed output is kept in the payload because dockerResourceMissing judges by that text.
    // The payload sits on an inner error joined with the command's own, so wrapping the result
    // further with %w does not hide it.
    principalDockerInspectError payload{kind, name, trimmed, out.err};
    std::string msg = base::Sprintf("inspect Docker %s %s: %v (%s)", kind, name, out.err, trimmed);
    return std::unexpected(base::Error::Wrapping(msg, {base::Error::WithPayload(out.err.Message(), payload), out.err}));
  }
  return trimmed;
}

}  // namespace

base::Result<principalDockerLabels> inspectPrincipalDockerResource(const base::Context& ctx, const std::string& docker,
                                                                   const std::string& kind, const std::string& name) {
  // Docker keeps a container's labels under Config, but those of volumes and networks at the top
  // level.
  BASE_ASSIGN_OR_RETURN(std::string trimmed,
                        ownershipInspect(ctx, docker, kind, name,
                                         kind == "container" ? "{{json .Config.Labels}}" : "{{json .Labels}}"));
  // With exceptions off, text that is not JSON, empty output included, gives a discarded value.
  // That is neither null nor an object, so it ends in the error below and not in an empty label
  // set.
  auto j = nlohmann::json::parse(trimmed, nullptr, false);
  principalDockerLabels labels;
  // Docker prints null for an object without labels. That is a valid answer of "no labels", which
  // verification then treats as not ours.
  if (j.is_null()) return labels;
  if (!j.is_object()) {
    return std::unexpected(base::Errorf("inspect Docker %s %s returned invalid ownership labels", kind, name));
  }
  for (auto& [k, v] : j.items()) {
    if (!v.is_string()) {
      return std::unexpected(base::Errorf("inspect Docker %s %s returned invalid ownership labels", kind, name));
    }
    labels[k] = v.get<std::string>();
  }
  return labels;
}

base::Error verifyPrincipalDockerResource(const base::Context& ctx, const std::string& docker, const std::string& kind,
                                          const std::string& name, const principalDockerLabels& expected) {
  // An inspect failure is returned with its payload intact, while the mismatch below carries none.
  // Callers depend on this difference to tell the two apart.
  BASE_ASSIGN_OR_RETURN(principalDockerLabels got, inspectPrincipalDockerResource(ctx, docker, kind, name));
  // Only the expected labels are compared, so extra ones on the resource do no harm. A missing
  // label reads as "" and therefore fails against any expected value that is not empty.
  for (const auto& [k, v] : expected) {
    auto it = got.find(k);
    std::string have = it == got.end() ? "" : it->second;
    if (have != v) {
      return base::Errorf("Docker %s %s is not owned by this host, daemon, environment, and principal", kind, name);
    }
  }
  return {};
}

// False for no error, for a label mismatch and for a missing resource; true only for an inspect
// command that failed in some other way.
bool dockerEngineFailed(const base::Error& err) {
  return ownershipFindInspectError(err) != nullptr && !dockerResourceMissing(err);
}

bool dockerResourceMissing(const base::Error& err) {
  const principalDockerInspectError* e = ownershipFindInspectError(err);
  if (!e) return false;
  // Docker's wording is matched in lower case and from the start of the output, so the phrase
  // appearing somewhere inside another message is not enough. "Error response from daemon: get v1:
  // no such volume" counts as missing for a volume, since both its start and its end fit. Wording
  // not listed here counts as an engine failure, which makes callers stop instead of creating or
  // assuming a removal.
  std::string out = base::ToLowerASCII(base::TrimSpace(e->output));
  auto starts = [&](std::string_view p) { return base::HasPrefix(out, p); };
  auto ends = [&](std::string_view s) { return base::HasSuffix(out, s); };
  if (e->kind == "container") {
    return starts("no such container") || starts("error: no such object:") ||
           starts("error response from daemon: no such container:");
  }
  if (e->kind == "volume") {
    return starts("no such volume") || starts("error: no such volume:") ||
           (starts("error response from daemon: get ") && ends(": no such volume"));
  }
  if (e->kind == "network") {
    return starts("no such network") || starts("error: no such network:") ||
           (starts("error response from daemon: network ") && ends(" not found"));
  }
  return false;
}

base::Result<std::string> principalDockerContainerStatus(const base::Context& ctx, const std::string& docker,
                                                         const std::string& container) {
  auto status = ownershipInspect(ctx, docker, "container", container, "{{.State.Status}}");
  if (!status) {
    // Only a missing container becomes the empty status; other failures stay errors, so that
    // "gone" is never concluded from an engine that did not answer.
    if (dockerResourceMissing(status.error())) return std::string();
    return std::unexpected(status.error());
  }
  return *status;
}

base::Result<bool> principalDockerContainerRunning(const base::Context& ctx, const std::string& docker,
                                                   const std::string& container) {
  // A failed question is passed on as an error and not turned into false.
  BASE_ASSIGN_OR_RETURN(std::string status, principalDockerContainerStatus(ctx, docker, container));
  return status == "running";
}

// Only checks: a missing resource and one with the expected labels both pass, and nothing is
// created or removed.
base::Error rejectPrincipalDockerCollision(const base::Context& ctx, const std::string& docker,
                                           const std::string& kind, const std::string& name,
                                           const principalDockerLabels& expected) {
  base::Error err = verifyPrincipalDockerResource(ctx, docker, kind, name, expected);
  if (!err || dockerResourceMissing(err)) return {};
  return base::Errorf("refusing principal runtime %s collision: %w", kind, err);
}

// Leaves the container name free for a new container: one with our labels is removed, a missing
// one is fine and a foreign one is refused.
base::Error ensurePrincipalContainerAvailable(const base::Context& ctx, const std::string& docker,
                                              const principalDockerTarget& target) {
  base::Error err =
      verifyPrincipalDockerResource(ctx, docker, "container", target.container, principalDockerOwnershipLabels(target));
  if (err) {
    if (dockerResourceMissing(err)) return {};
    return base::Errorf("refusing principal runtime container collision: %w", err);
  }
  // Reached only once the labels have matched. The -f also removes a container that is still
  // running.
  principalDockerOutput out = runPrincipalDockerCommand(ctx, docker, {"rm", "-f", target.container});
  if (out.err) {
    return base::Errorf("replace owned principal runtime container: %w (%s)", out.err, base::TrimSpace(out.output));
  }
  return {};
}

base::Error ensurePrincipalVolume(const base::Context& ctx, const std::string& docker,
                                  const principalDockerTarget& target) {
  return ownershipEnsureObject(ctx, docker, "volume", target.volume, target, {"volume", "create"});
}

base::Error ensurePrincipalNetwork(const base::Context& ctx, const std::string& docker,
                                   const principalDockerTarget& target) {
  return ownershipEnsureObject(ctx, docker, "network", target.network, target,
                               {"network", "create", "--driver", "bridge"});
}

base::Error removeExactlyOwnedPrincipalContainer(const base::Context& ctx, const std::string& docker,
                                                 const std::string& container, const principalDockerLabels& labels) {
  base::Error err = verifyPrincipalDockerResource(ctx, docker, "container", container, labels);
  if (err) {
    if (dockerResourceMissing(err)) return {};
    if (dockerEngineFailed(err)) {
      return base::Errorf("could not ask Docker whether principal runtime container %s is this host's: %w", container,
                          err);
    }
    return base::Errorf("refusing to retire colliding principal runtime container %s: %w", container, err);
  }
  principalDockerOutput out = runPrincipalDockerCommand(ctx, docker, {"rm", "-f", container});
  if (out.err) {
    return base::Errorf("retire principal runtime container %s: %w (%s)", container, out.err,
                        base::TrimSpace(out.output));
  }
  // Here the check is meant to fail. If it succeeds the container is still there, so an error is
  // made up for it; that error has no inspect payload, so it cannot pass for "missing" below. Only
  // Docker's own word that the container is gone counts as success.
  base::Error again = verifyPrincipalDockerResource(ctx, docker, "container", container, labels);
  if (!again) again = base::Error::New("container still exists after removal");
  if (dockerResourceMissing(again)) return {};
  return base::Errorf("verify retired principal runtime container %s removal: %w", container, again);
}

// ---- the ledger ----

std::string principalRuntimeVolumeLedgerPath(const std::string& key, const pellmorbus::Paths& home) {
  return base::filepath::Join(home.Home, "sync", "principal-runtime-volumes", key + ".owned");
}

bool principalVolumeProofLabelsValid(const std::string& ns, const std::string& /*volume*/,
                                     const principalDockerLabels& labels, bool legacy, const std::string& key) {
  // A legacy entry has no labels that could prove anything. Six is the size of the set
  // principalDockerOwnershipLabels makes; further labels are allowed.
  if (legacy || labels.size() < 6) return false;
  auto get = [&](const char* k) {
    auto it = labels.find(k);
    return it == labels.end() ? std::string() : it->second;
  };
  // Key, runtime and namespace must match exactly. Host, daemon and environment are checked for
  // their form only, because no target is at hand here to compare them with.
  return get("pellmor.principal") == key && get("pellmor.runtime") == kPrincipalRuntimeLabelValue &&
         get("pellmor.owner.namespace") == ns && principalHex16(get("pellmor.owner.host")) &&
         principalHex16(get("pellmor.owner.daemon")) && principalHex16(get("pellmor.owner.environment"));
}

// A ledger that does not exist is an empty one and not an error. Any invalid entry rejects the
// whole file, so callers never work with part of it.
base::Result<principalRuntimeVolumeLedger> loadPrincipalRuntimeVolumeLedger(const std::string& key,
                                                                            const pellmorbus::Paths& home) {
  principalRuntimeVolumeLedger ledger;
  auto fd = pellmorbus::OpenPrivateFile(home.Home, principalRuntimeVolumeLedgerPath(key, home),
                                        "principal runtime volume marker");
  if (!fd) {
    if (base::Is(fd.error(), base::ErrNotExist)) return ledger;
    return std::unexpected(fd.error());
  }
  // Reads one byte past the limit so that a file that is too large can be told from one that just
  // fits: 65536 bytes pass, 65537 are refused, and a huge file is not read in full.
  auto data = base::ReadAll(fd->get(), kPrincipalLedgerMaxBytes + 1);
  base::Error closeErr = fd->Close();
  if (!data) return std::unexpected(data.error());
  if (closeErr) return std::unexpected(closeErr);
  if (data->size() > kPrincipalLedgerMaxBytes) {
    return std::unexpected(base::Error::New("principal runtime volume ownership ledger is too large"));
  }
  std::string_view trimmed = base::TrimSpace(*data);
  // The older form of the file is a bare namespace and nothing else. It must be tried before JSON,
  // since a namespace of digits only, such as 1234567890123456, would parse as a number and be
  // rejected. The volume name is derived, and the entry stays legacy without labels until
  // upgradeLegacyPrincipalRuntimeLedger confirms it.
  if (validPrincipalRuntimeKey(key) && principalHex16(trimmed)) {
    ledger.entries.push_back({std::string(trimmed), ownershipVolumeName(std::string(trimmed), key), {}, true});
    return ledger;
  }
  auto j = nlohmann::json::parse(*data, nullptr, false);
  // The order matters: is_object comes first because the key lookups after it need an object, and
  // it also turns away text that did not parse.
  if (!j.is_object() || !j.contains("version") || !j["version"].is_number_integer() || j["version"] != 1 ||
      (j.contains("entries") && !j["entries"].is_array()) ||
      (j.contains("entries") && j["entries"].size() > kPrincipalLedgerMaxEntries)) {
    return std::unexpected(ownershipInvalidLedger());
  }
  std::set<std::string> seen;
  for (const auto& e : j.value("entries", nlohmann::json::array())) {
    if (!e.is_object()) return std::unexpected(ownershipInvalidLedger());
    principalRuntimeVolumeProof p;
    // The key is tested first because operator[] on a const JSON object must not be used with a
    // missing key. A missing field becomes null and fails the is_string test below.
    const auto& ns = e.contains("namespace") ? e["namespace"] : nlohmann::json();
    const auto& vol = e.contains("volume") ? e["volume"] : nlohmann::json();
    // The types of the optional fields are checked here because value() throws when a field is
    // present with another type.
    if (!ns.is_string() || !vol.is_string() || (e.contains("legacy") && !e["legacy"].is_boolean()) ||
        (e.contains("labels") && !e["labels"].is_object())) {
      return std::unexpected(ownershipInvalidLedger());
    }
    p.ns = ns.get<std::string>();
    p.volume = vol.get<std::string>();
    p.legacy = e.value("legacy", false);
    const nlohmann::json labels = e.value("labels", nlohmann::json::object());
    for (auto& [k, v] : labels.items()) {
      if (!v.is_string()) return std::unexpected(ownershipInvalidLedger());
      p.labels[k] = v.get<std::string>();
    }
    // The volume name must be the one that follows from this namespace and key, so a ledger copied
    // from another key proves nothing. A namespace listed twice is refused, since it would leave
    // two answers to which labels are right.
    if (!principalHex16(p.ns) || p.volume != ownershipVolumeName(p.ns, key) || !seen.insert(p.ns).second) {
      return std::unexpected(base::Error::New("invalid principal runtime volume ownership proof"));
    }
    if (!p.legacy && !principalVolumeProofLabelsValid(p.ns, p.volume, p.labels, false, key)) {
      return std::unexpected(base::Error::New("invalid principal runtime volume ownership labels"));
    }
    ledger.entries.push_back(std::move(p));
  }
  return ledger;
}

base::Error savePrincipalRuntimeVolumeLedger(const std::string& key, std::vector<principalRuntimeVolumeProof> entries,
                                             const pellmorbus::Paths& home) {
  // The loader enforces the same two limits, so a file that could not be read back is never
  // written.
  if (entries.size() > kPrincipalLedgerMaxEntries) {
    return base::Error::New("principal runtime ownership ledger reached its namespace limit");
  }
  // Sorting makes the same set of entries give the same file whatever order they came in. The list
  // is the function's own copy, so the caller's order stays.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.ns < b.ns; });
  ownershipJSON doc;
  doc["version"] = 1;
  doc["entries"] = ownershipJSON::array();
  for (const auto& e : entries) {
    ownershipJSON j;
    j["namespace"] = e.ns;
    j["volume"] = e.volume;
    // Empty labels and a false legacy flag are left out; the loader fills in the same defaults, so
    // entries survive a save and a load unchanged.
    if (!e.labels.empty()) {
      ownershipJSON labels = ownershipJSON::object();
      for (const auto& [k, v] : e.labels) labels[k] = v;
      j["labels"] = labels;
    }
    if (e.legacy) j["legacy"] = true;
    doc["entries"].push_back(j);
  }
  std::string data = doc.dump(2) + "\n";
  if (data.size() > kPrincipalLedgerMaxBytes) {
    return base::Error::New("principal runtime ownership ledger reached its byte limit");
  }
  return pellmorbus::WritePrivateFileAtomic(principalRuntimeVolumeLedgerPath(key, home), data, 0600);
}

base::Error markPrincipalRuntimeVolumeOwnedReal(const principalDockerTarget& target, const pellmorbus::Paths& home) {
  // A ledger that cannot be read or is invalid stops the update here; going on with an empty list
  // would overwrite the records of the other namespaces.
  BASE_ASSIGN_OR_RETURN(principalRuntimeVolumeLedger ledger, loadPrincipalRuntimeVolumeLedger(target.key, home));
  principalRuntimeVolumeProof entry{target.owner.ns, target.volume, principalDockerOwnershipLabels(target), false};
  // An entry of the same namespace is replaced, which keeps namespaces unique and turns a legacy
  // entry into one with labels. The limit therefore counts for new namespaces only: with 128
  // entries, a known one can still be updated.
  auto it = std::find_if(ledger.entries.begin(), ledger.entries.end(), [&](const auto& e) { return e.ns == entry.ns; });
  if (it != ledger.entries.end()) {
    *it = entry;
  } else if (ledger.entries.size() >= kPrincipalLedgerMaxEntries) {
    return base::Error::New("principal runtime ownership ledger reached its namespace limit");
  } else {
    ledger.entries.push_back(entry);
  }
  return savePrincipalRuntimeVolumeLedger(target.key, std::move(ledger.entries), home);
}

// Holds the Real function unless another is put in its place.
base::Seam<base::Error(const principalDockerTarget&, const pellmorbus::Paths&)> markPrincipalRuntimeVolumeOwned(
    markPrincipalRuntimeVolumeOwnedReal);

// Gives legacy entries the labels of an object Docker still has for their namespace. The first
// object found decides, in the order container, volume, network; the others are then not asked
// for.
base::Result<std::vector<principalRuntimeVolumeProof>> upgradeLegacyPrincipalRuntimeLedger(
    const base::Context& ctx, const std::string& docker, const std::string& key, int /*version*/,
    std::vector<principalRuntimeVolumeProof> entries, const pellmorbus::Paths& home) {
  bool changed = false;
  for (auto& e : entries) {
    if (!e.legacy) continue;
    const std::pair<std::string, std::string> objects[] = {
        {"container", "pellmor-principal-" + e.ns + "-" + key},
        {"volume", e.volume},
        {"network", "pellmor-principal-net-" + e.ns + "-" + key},
    };
    bool found = false;
    principalDockerLabels labels;
    for (const auto& [kind, name] : objects) {
      auto got = inspectPrincipalDockerResource(ctx, docker, kind, name);
      if (got) {
        labels = *got;
        found = true;
        break;
      }
      // Only "missing" allows a move to the next object. On any other failure the upgrade ends,
      // because the object not seen might carry labels that contradict a later one.
      if (!dockerResourceMissing(got.error())) {
        return std::unexpected(base::Errorf("inspect legacy principal runtime %s %s: %w", kind, name, got.error()));
      }
    }
    // With no object left there is nothing to confirm the entry, so it stays legacy and is tried
    // again on the next call.
    if (!found) continue;
    // The flag is passed as false although the entry is still legacy, because the check refuses
    // legacy entries outright and it is the labels just read that are in question.
    if (!principalVolumeProofLabelsValid(e.ns, e.volume, labels, false, key)) {
      return std::unexpected(base::Errorf(
          "refusing to adopt legacy principal runtime namespace %s with mismatched ownership labels", e.ns));
    }
    e.labels = labels;
    e.legacy = false;
    changed = true;
  }
  // Saved once after all entries have passed, so a refusal halfway leaves the file as it was.
  // Without a change nothing is written.
  if (changed) BASE_RETURN_IF_ERROR(savePrincipalRuntimeVolumeLedger(key, entries, home));
  return entries;
}

}  // namespace pellmor::cmd
