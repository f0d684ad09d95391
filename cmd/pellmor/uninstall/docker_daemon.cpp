// The Docker agent runtime's own pairing: read out of its state volume in a
// throw-away container, revoked at the service with each pairing's own
// token, deleted inside the volume by the image's copy of this program, and
// the emptied store sealed, cleared, proven and (when the volume stays)
// unsealed again. Tokens travel on standard input only, never in argv or in
// an action.
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/uninstall/docker.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/pairing/revocation.h"
#include "internal/pellmorbus/uninstall/external.h"

namespace pellmor::cmd {

namespace {

namespace pb = pellmorbus;
using pb::uninstallAction;
using json = nlohmann::json;

// These limits apply to the runs made through runUninstallCommand. The seal, delete, verify and
// unseal runs go through runUninstallProcessWithInput and get no limit of their own here, only
// ctx.
constexpr std::chrono::seconds kDockerDaemonReadTimeout{60};
constexpr std::chrono::seconds kDockerDaemonClearTimeout{30};
constexpr std::chrono::seconds kDockerVolumeInspectTimeout{30};

constexpr std::string_view kDockerUnpairReadFailed =
    "could not read the Docker daemon token to revoke it server-side. If this computer still appears under Settings "
    "-> Paired computers, revoke it there.";
constexpr std::string_view kDockerUnpairParseFailed =
    "the Docker state volume's daemon-auth.json could not be parsed, so its daemon pairings could not be revoked; "
    "the volume was retained. Revoke them under Settings -> Paired computers or repair the file and retry.";
// This text and kDockerUnpairCleanupFailed carry no final full stop, because they are joined with
// ". " and closed with "." when the action is built. The read and parse messages above are used
// whole and end with their own.
constexpr std::string_view kDockerUnpairUnresolved =
    "one or more Docker daemon revocations remain unresolved; retained the state volume for retry or manual "
    "revocation";
constexpr std::string_view kDockerUnpairCleanupFailed =
    "one or more server revokes were confirmed but Docker-local cleanup failed; repair daemon-auth.json in the "
    "retained state volume before retrying, or force-remove the volume only after manual paired-computer revocation";
constexpr std::string_view kDockerDeleteChanged = "Docker pairing changed concurrently; kept newer credential";
constexpr std::string_view kDockerCleanupGuidance =
    "repair daemon-auth.json inside the Docker state volume, then rerun uninstall; use explicit force removal only "
    "after manually revoking the paired computer";

uninstallAction unpairDockerAction(std::string_view status, std::string_view volume, std::string_view message) {
  uninstallAction a;
  a.Name = "unpair_docker_daemon";
  a.Status = std::string(status);
  a.Path = std::string(volume);
  a.Message = std::string(message);
  return a;
}

// Keeps the order of first appearance, which matters because image lists are tried from front to
// back. {" a", "b", "a", ""} gives {"a", "b"}.
std::vector<std::string> trimmedDistinct(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : in) {
    std::string v(base::TrimSpace(raw));
    if (v.empty() || !seen.insert(v).second) continue;
    out.push_back(std::move(v));
  }
  return out;
}

// The credential as the teardown command reads its expectation.
base::Result<std::string> expectedCredentialJSON(const pb::DaemonAuth& auth) {
  // dump() throws on strings that are not valid UTF-8. Turning that into an error lets the caller
  // record a failed local delete for this one origin and carry on with the others.
  try {
    json j = {{"daemon_id", auth.DaemonID},       {"daemon_token", auth.Token}, {"base_url", auth.BaseURL},
              {"account_id", auth.AccountID},     {"owner_handle", auth.OwnerHandle}, {"label", auth.Label},
              {"capabilities", auth.Capabilities}, {"paired_at", auth.PairedAt}};
    return j.dump() + "\n";
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("encode Docker daemon auth: %s", e.what()));
  }
}

// Failures share one prefix and are returned rather than acted on: runDockerDaemonTransition
// treats an answer it cannot decode like a failed run and moves to the next image.
base::Result<dockerDaemonTransitionResult> decodeDockerDaemonTransition(std::string_view output) {
  auto fail = [](const base::Error& err) {
    return std::unexpected(base::Errorf("decode Docker daemon auth transition: %w", err));
  };
  auto doc = base::ParseJSON(base::TrimSpace(output));
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail(base::Errorf("json: cannot unmarshal %s into transition result", base::JSONKind(*doc)));
  dockerDaemonTransitionResult r;
  // The pointers refer to fields of r, so the loop fills the result in place. A new boolean in the
  // answer needs one more pair here.
  for (auto [key, field] : {std::pair<std::string_view, bool*>{"deleted", &r.deleted},
                            {"credential_changed", &r.credentialChanged},
                            {"sealed", &r.sealed},
                            {"unsealed", &r.unsealed},
                            {"verified", &r.verified}}) {
    if (base::Error err = base::JSONDecodeBool(*doc, key, *field)) return fail(err);
  }
  if (base::Error err = base::JSONDecodeString(*doc, "seal", r.seal)) return fail(err);
  return r;
}

}  // namespace

// Only the first listed image is considered. The fallback references are used when the list is
// empty or its first entry is blank, not when running that first image fails.
std::vector<std::string> dockerDaemonReadImages(std::string_view home, const dockerAgentArtifacts& artifacts) {
  if (!artifacts.images.empty() && !base::TrimSpace(artifacts.images.front()).empty()) {
    return {std::string(base::TrimSpace(artifacts.images.front()))};
  }
  return fallbackAgentImageRefs(home);
}

std::vector<std::string> dockerDaemonTransitionImages(std::string_view home, std::string_view readImage) {
  // Images that carry the teardown command come first; the reader's may be
  // older.
  std::vector<std::string> images = fallbackAgentImageRefs(home);
  // The image that could read the store goes last, as a final resort. If it is already among the
  // fallbacks it keeps its earlier place: fallbacks {A, B} with reader A stay {A, B}.
  images.emplace_back(readImage);
  return trimmedDistinct(images);
}

base::Result<dockerDaemonTransition> runDockerDaemonTransition(const base::Context& ctx, const std::string& input,
                                                               const std::string& docker,
                                                               const std::string& stateVol,
                                                               const std::vector<std::string>& images,
                                                               std::string_view operation,
                                                               const std::vector<std::string>& extra) {
  // Without this check the loop would not run and the function would return an unset error,
  // leaving the caller with a failure that has no message.
  if (images.empty()) return std::unexpected(base::Error::New("no Docker daemon auth transition image is available"));
  base::Error last;
  for (const auto& image : images) {
    // -i keeps standard input open so that the credential or seal in input reaches the command. No
    // --entrypoint is given, so the arguments after the image go to the image's own entry point,
    // and --home matches the mount point of the volume.
    std::vector<std::string> args = {"run", "--rm", "-i", "-v", stateVol + ":/state", image,
                                     "__daemon-auth-teardown", std::string(operation), "--home", "/state"};
    args.insert(args.end(), extra.begin(), extra.end());
    pb::uninstallProcessOutput out = pb::runUninstallProcessWithInput(ctx, docker, args, input);
    if (out.Err) {
      // The message repeats the command line and the output but not input, which may hold a token.
      // Keep it that way, since callers put this text into actions.
      std::string line = docker;
      for (const auto& a : args) line += " " + a;
      std::string trimmed(base::TrimSpace(out.Output));
      last = trimmed.empty() ? base::Errorf("%s: %w", line, out.Err)
                             : base::Errorf("%s: %w\n%s", line, out.Err, trimmed);
      continue;
    }
    auto decoded = decodeDockerDaemonTransition(out.Output);
    if (!decoded) {
      last = decoded.error();
      continue;
    }
    // The image is returned with the answer so that callers can stay with one that is known to
    // carry the command.
    return dockerDaemonTransition{.result = *decoded, .image = image};
  }
  // Only the error of the last image tried is reported; earlier ones are overwritten.
  return std::unexpected(last);
}

// Works in three stages: read the store, then for each origin revoke at the service and delete
// locally, then sum up. A teardown is returned only when no pairing is left to deal with, and
// revokeDockerDaemonEarly stops the Docker teardown when the action is a warning.
dockerDaemonRevocation revokeDockerDaemonForUninstallState(const base::Context& ctx, const std::string& docker,
                                                           std::string_view home,
                                                           const dockerAgentArtifacts& artifacts) {
  std::string stateVol;
  for (const auto& v : artifacts.volumes) {
    if (base::HasPrefix(v, kDockerStateVolumePrefix)) {
      stateVol = v;
      break;
    }
  }
  if (stateVol.empty()) {
    return {.action = unpairDockerAction(pb::kUninstallSkipped, "", "no Docker state volume for this origin")};
  }

  // Read the store with the first image that runs.
  std::string readImage, stored;
  base::Error readErr;
  for (const auto& image : dockerDaemonReadImages(home, artifacts)) {
    // This read replaces the image's entry point with sh, so it also works with images that lack
    // the teardown command. User 0 is used so that the file's owner and mode do not block the
    // read.
    pb::uninstallProcessOutput out = pb::runUninstallCommand(
        ctx, kDockerDaemonReadTimeout, docker,
        {"run", "--rm", "--user", "0", "--entrypoint", "sh", "-v", stateVol + ":/state", image, "-c",
         std::string(kDockerDaemonAuthReadScript)});
    if (out.Err) {
      readErr = out.Err;
      continue;
    }
    readImage = image;
    stored = std::move(out.Output);
    // Clears the error of an earlier image, since a later one succeeded.
    readErr = base::Error();
    break;
  }
  // An empty readImage means no run succeeded. readErr is then the last failure, or unset when
  // there was no image to try, which is why the text has a second form.
  if (readImage.empty()) {
    uninstallAction a = unpairDockerAction(pb::kUninstallWarning, stateVol, kDockerUnpairReadFailed);
    a.Error = readErr ? readErr.Message() : "no Docker image is available to read the state volume";
    return {.action = std::move(a)};
  }
  std::vector<std::string> images = dockerDaemonTransitionImages(home, readImage);
  // With no pairing there is nothing to revoke, so a teardown is still handed back and the later
  // steps can go on. The action is "skipped", which does not count as a warning.
  auto unpaired = [&]() {
    auto td = std::make_shared<dockerDaemonTeardown>(
        dockerDaemonTeardown{.dockerBin = docker, .stateVol = stateVol, .image = readImage, .images = images});
    return dockerDaemonRevocation{
        .teardown = std::move(td),
        .action = unpairDockerAction(pb::kUninstallSkipped, stateVol, "no daemon pairing in the Docker state volume")};
  };
  // The script prints the sentinel and exits normally when the file is absent, so a missing store
  // is told apart from a read that failed.
  if (base::TrimSpace(stored) == kDockerNoDaemonAuthSentinel) return unpaired();
  auto auths = pb::DecodeDaemonAuths(stored);
  // The pairings are unknown here, so no teardown is returned and the volume is kept with its
  // contents.
  if (!auths) return {.action = unpairDockerAction(pb::kUninstallWarning, stateVol, kDockerUnpairParseFailed)};
  if (auths->empty()) return unpaired();

  json origins = json::array();
  bool unresolved = false, cleanupFailed = false;
  for (const auto& [origin, auth] : *auths) {
    json entry = {{"origin", origin}, {"daemon_id", auth.DaemonID}, {"confirmed", false}};
    // The service is asked before anything is deleted in the volume. The token is what authorises
    // the revoke, so deleting it first would leave nothing to retry with.
    auto status = pb::busUnpairSelfRevoke(ctx, auth);
    if (!status) {
      entry["error"] = status.error().Message();
    } else if (*status != 200) {
      entry["http_status"] = *status;
    }
    // Both a failed call and any status other than 200 leave the local record untouched. The loop
    // goes on, so one failing origin does not keep the others from being revoked.
    if (!status || *status != 200) {
      unresolved = true;
      origins.push_back(std::move(entry));
      continue;
    }
    entry["confirmed"] = true;
    // A record that cannot be encoded counts as a failed local delete.
    auto expected = expectedCredentialJSON(auth);
    // The expected credential goes in on standard input, and only the origin appears in the
    // arguments. The command can thus tell the pairing just revoked from one stored since the
    // read.
    base::Result<dockerDaemonTransition> deleted =
        expected ? runDockerDaemonTransition(ctx, *expected, docker, stateVol, images, "delete", {"--origin", origin})
                 : base::Result<dockerDaemonTransition>(std::unexpected(expected.error()));
    if (!deleted) {
      entry["delete_error"] = deleted.error().Message();
      entry["local_cleanup_required"] = true;
      entry["local_cleanup_guidance"] = std::string(kDockerCleanupGuidance);
      // Here the service has confirmed the revoke but the volume may still hold the record, which
      // calls for different advice than an unresolved revoke. The two flags are therefore kept
      // apart.
      cleanupFailed = true;
    } else if (deleted->result.deleted) {
      // From the first successful delete on, only that image is used, both for the remaining
      // origins and for the teardown.
      images = {deleted->image};
    } else {
      entry["delete_error"] = std::string(kDockerDeleteChanged);
      entry["credential_changed"] = deleted->result.credentialChanged;
      // The run worked but deleted nothing. The credential still in the volume was not the one
      // revoked, so the origin counts as unresolved.
      unresolved = true;
    }
    origins.push_back(std::move(entry));
  }
  // One bad origin is enough to withhold the teardown. With two origins, the first deleted and the
  // second answered with 401, the result is a warning without a teardown, though the details list
  // the first as confirmed.
  if (!unresolved && !cleanupFailed) {
    uninstallAction a =
        unpairDockerAction(pb::kUninstallRemoved, stateVol, "revoked every paired origin in the Docker state volume");
    a.SetDetail("origins", origins);
    // At this point at least one delete has succeeded, so images holds exactly the image that ran
    // it.
    auto td = std::make_shared<dockerDaemonTeardown>(
        dockerDaemonTeardown{.dockerBin = docker, .stateVol = stateVol, .image = images.front(), .images = images});
    return {.teardown = std::move(td), .action = std::move(a)};
  }
  std::vector<std::string_view> texts;
  if (unresolved) texts.push_back(kDockerUnpairUnresolved);
  if (cleanupFailed) texts.push_back(kDockerUnpairCleanupFailed);
  // Both flags can be set by different origins; the message then holds both sentences, in this
  // order.
  uninstallAction a =
      unpairDockerAction(pb::kUninstallWarning, stateVol, fmt::format("{}.", fmt::join(texts, ". ")));
  a.SetDetail("origins", origins);
  return {.action = std::move(a)};
}

dockerDaemonEarlyRevocation revokeDockerDaemonEarly(const base::Context& ctx, pb::uninstallResult& result,
                                                    const dockerUninstallTarget& target) {
  auto docker = pb::uninstallLookPath("docker");
  // Without a docker program there is nothing to ask or revoke, so the run goes on with no action
  // and no teardown.
  if (!docker) return {.proceed = true};
  auto listed = listDockerAgentArtifacts(ctx, *docker, target.slug);
  // queryErr is set on this path alone. It lets the caller tell "Docker did not answer" from a
  // revocation that ended in a warning, where proceed is false as well.
  if (!listed) return {.proceed = false, .queryErr = listed.error()};
  bool hasState = false;
  // Checked here so that a home without a state volume adds no "skipped" action to the result.
  for (const auto& v : listed->volumes) hasState = hasState || base::HasPrefix(v, kDockerStateVolumePrefix);
  if (!hasState) return {.proceed = true};
  dockerDaemonRevocation revoked = revokeDockerDaemonForUninstallState(ctx, *docker, result.Home, *listed);
  // Must be read before the action is moved into the result on the next line.
  const bool warned = revoked.action.Status == pb::kUninstallWarning;
  pb::appendUninstallAction(result, std::move(revoked.action));
  return {.proceed = !warned, .teardown = std::move(revoked.teardown)};
}

pb::uninstallAction dockerUnreachableForUninstall(const dockerUninstallTarget& target, const base::Error& err) {
  std::string message =
      "Docker could not be asked (is the engine running?), so no Docker agent container or volume was looked for "
      "or removed";
  // With an empty slug there are no names to derive, so the reason the target was not claimed is
  // given instead of commands to run.
  if (target.slug.empty()) {
    message += "; none is this account's by name (" + target.unclaimed + ")";
  } else {
    const dockerAgentRuntimeNames names = dockerAgentRuntimeNamesForSlug(target.slug);
    message += fmt::format(
        ". Once Docker runs, look for this account's container {} and its volumes {}, {} and {} (docker ps -a ; "
        "docker volume ls) and remove those that exist with: docker rm -f <container> ; docker volume rm <volume>",
        names.container, names.volumes[0], names.volumes[1], names.volumes[2]);
  }
  return pb::makeUninstallAction("remove_docker_containers", pb::kUninstallWarning, "", std::move(message),
                                 err.Message());
}

base::Result<dockerDaemonSealOutcome> sealDockerDaemonTeardown(const base::Context& ctx, const std::string& docker,
                                                               const std::string& stateVol,
                                                               const std::vector<std::string>& images) {
  BASE_ASSIGN_OR_RETURN(dockerDaemonTransition t, runDockerDaemonTransition(ctx, "", docker, stateVol, images, "seal", {}));
  // An answer of "not sealed" is no error: the caller gets an outcome with sealed false and no
  // teardown. Errors are kept for runs that failed or gave an unusable answer.
  if (!t.result.sealed) return dockerDaemonSealOutcome{};
  // The seal is what unseal and verify later send back as proof, so a sealed store with a blank
  // seal could not be verified or reopened through this teardown.
  if (base::TrimSpace(t.result.seal).empty()) {
    return std::unexpected(base::Error::New("Docker daemon auth teardown returned an empty seal"));
  }
  // Records the image that made the seal, which may not be the first of images.
  auto td = std::make_shared<dockerDaemonTeardown>(dockerDaemonTeardown{
      .dockerBin = docker, .stateVol = stateVol, .image = t.image, .images = images, .seal = t.result.seal});
  return dockerDaemonSealOutcome{.teardown = std::move(td), .sealed = true};
}

base::Error unsealDockerDaemonTeardown(const base::Context& ctx, const dockerDaemonTeardown& td) {
  // Only the teardown's own image is tried, with no fallback, and the seal goes in on standard
  // input.
  BASE_ASSIGN_OR_RETURN(dockerDaemonTransition t, runDockerDaemonTransition(ctx, td.seal + "\n", td.dockerBin,
                                                                            td.stateVol, {td.image}, "unseal", {}));
  // A normal exit is not enough; the answer itself must confirm the step.
  if (!t.result.unsealed) return base::Error::New("Docker daemon auth teardown did not confirm unseal");
  return base::Error();
}

base::Error verifyDockerDaemonTeardown(const base::Context& ctx, const dockerDaemonTeardown& td) {
  // Same exchange as for unsealing, with another operation: the seal is sent back and the command
  // must state that it matches.
  BASE_ASSIGN_OR_RETURN(dockerDaemonTransition t, runDockerDaemonTransition(ctx, td.seal + "\n", td.dockerBin,
                                                                            td.stateVol, {td.image}, "verify", {}));
  if (!t.result.verified) return base::Error::New("Docker daemon auth teardown did not confirm seal ownership");
  return base::Error();
}

base::Error clearDockerVolumePaths(const base::Context& ctx, const std::string& docker, const std::string& volume,
                                   const std::string& image, const std::vector<std::string>& paths) {
  // Returning early avoids starting a container for nothing.
  if (paths.empty()) return base::Error();
  // Paths are those seen inside the container, below /state. rm -rf does not fail on paths that
  // are absent, so clearing a volume again is harmless. Only the run's error is returned, not its
  // output.
  pb::uninstallProcessOutput out = pb::runUninstallCommand(
      ctx, kDockerDaemonClearTimeout, docker,
      {"run", "--rm", "--user", "0", "--entrypoint", "sh", "-v", volume + ":/state", image, "-c",
       fmt::format("rm -rf {}", fmt::join(paths, " "))});
  return out.Err;
}

// Has three outcomes: true, false, and an error when Docker gave no clear answer.
base::Result<bool> dockerVolumeExistsForUninstall(const base::Context& ctx, const std::string& docker,
                                                  const std::string& volume) {
  pb::uninstallProcessOutput out =
      pb::runUninstallCommand(ctx, kDockerVolumeInspectTimeout, docker, {"volume", "inspect", volume});
  if (!out.Err) return true;
  // Only this wording proves that the volume is gone. Any other failure, such as a timeout or a
  // stopped engine, stays an error so that it is not mistaken for a completed removal.
  if (base::ToLowerASCII(out.Output).find("no such volume") != std::string::npos) return false;
  return std::unexpected(out.Err);
}

}  // namespace pellmor::cmd
