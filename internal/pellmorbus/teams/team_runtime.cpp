#include "internal/pellmorbus/teams/team_runtime.h"

#include <array>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/exec.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

namespace fp = base::filepath;
using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {

// The verifier's label: 21 ASCII characters ending in ":".
constexpr std::string_view kTeamInstallLabel = "pellmor-team-install:";
static_assert(kTeamInstallLabel.size() == 21);

std::string teamRuntimePath(std::string_view home) { return fp::Join(std::string(home), std::string(kFerlinsTeamRuntimeFileName)); }

}  // namespace

base::Seam<std::vector<std::string>()> FerlinsMachineIDFiles([] {
  return std::vector<std::string>{"/etc/machine-id", "/var/lib/dbus/machine-id"};
});
base::Seam<base::Result<std::string>()> FerlinsIORegOutput([]() -> base::Result<std::string> {
  base::Command cmd;
  cmd.argv = {"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"};
  auto r = base::RunCommand(base::Background(), cmd);
  if (!r.ok()) return std::unexpected(base::Error::New("ioreg failed"));
  return r.stdout_data;
});

std::string encodeFerlinsTeamRuntimeConfig(const ferlinsTeamRuntimeConfig& c) {
  ojson out = ojson::object();
  out["workspace_id"] = c.WorkspaceID;
  out["runner_id"] = c.RunnerID;
  out["runner_secret"] = c.RunnerSecret;
  out["base_url"] = c.BaseURL;
  if (!c.Runtime.empty()) out["runtime"] = c.Runtime;
  if (!c.LastManifestFingerprint.empty()) out["last_manifest_fingerprint"] = c.LastManifestFingerprint;
  out["last_manifest_agents"] = c.LastManifestAgents ? ojson(*c.LastManifestAgents) : ojson(nullptr);
  if (!c.InstallationID.empty()) out["installation_id"] = c.InstallationID;
  return base::JSONIndent(out);
}

std::pair<ferlinsTeamRuntimeConfig, base::Error> readFerlinsTeamRuntimeConfig(std::string_view ferlinsHome) {
  ferlinsTeamRuntimeConfig c;
  auto data = base::ReadFile(teamRuntimePath(ferlinsHome));
  if (!data) return {c, data.error()};
  auto doc = base::ParseJSON(*data);
  if (!doc) return {c, doc.error()};
  if (!doc->is_object()) return {c, base::Error::New("team runtime config is not a JSON object")};
  const std::pair<const char*, std::string*> fields[] = {
      {"workspace_id", &c.WorkspaceID},       {"runner_id", &c.RunnerID}, {"runner_secret", &c.RunnerSecret},
      {"base_url", &c.BaseURL},               {"runtime", &c.Runtime},
      {"last_manifest_fingerprint", &c.LastManifestFingerprint}, {"installation_id", &c.InstallationID}};
  for (const auto& [key, field] : fields) {
    if (base::Error err = base::JSONDecodeString(*doc, key, *field)) return {c, err};
  }
  if (const json* agents = base::JSONMember(*doc, "last_manifest_agents"); agents && !agents->is_null()) {
    std::vector<std::string> list;
    if (base::Error err = base::JSONDecodeStrings(*doc, "last_manifest_agents", list)) return {c, err};
    c.LastManifestAgents = std::move(list);
  }
  return {c, base::Error()};
}

bool ferlinsTeamRuntimeConfigIsAbsent(std::string_view ferlinsHome, const base::Error& readErr) {
  if (!readErr || !base::Is(readErr, base::ErrNotExist)) return false;
  auto st = base::Lstat(teamRuntimePath(ferlinsHome));
  return !st && base::Is(st.error(), base::ErrNotExist);
}

base::Error ferlinsTeamRuntimeConfigReadErrorUnderLock(std::string_view ferlinsHome, const base::Error& readErr) {
  if (readErr && base::Is(readErr, base::ErrNotExist) && !ferlinsTeamRuntimeConfigIsAbsent(ferlinsHome, readErr)) {
    return base::Error::New("team runtime config path exists despite missing read");
  }
  return readErr;
}

base::Error writeFerlinsTeamRuntimeConfigLocked(std::string_view ferlinsHome, const ferlinsTeamRuntimeConfig& c) {
  return WritePrivateFileAtomicExistingDir(teamRuntimePath(ferlinsHome), encodeFerlinsTeamRuntimeConfig(c), 0600);
}

base::Error withFerlinsTeamRuntimeConfigLock(std::string_view ferlinsHome, const std::function<base::Error()>& action) {
  const std::string home(ferlinsHome);
  BASE_RETURN_IF_ERROR(base::MkdirAll(home, 0700));
  BASE_ASSIGN_OR_RETURN(AdvisoryFileLock lock,
                        AcquireAdvisoryFileLock(fp::Join(home, std::string(kFerlinsTeamRuntimeLockFileName)), false));
  base::Error err = action();
  base::Error released = lock.Close();
  return err ? err : released;
}

void mergeRedeemedFerlinsTeamRuntimeEvidence(ferlinsTeamRuntimeConfig& n, const base::Error& e, bool absentBefore,
                                             const ferlinsTeamRuntimeConfig& p) {
  if (!e && p.WorkspaceID == n.WorkspaceID && p.RunnerID == n.RunnerID && p.BaseURL == n.BaseURL &&
      p.Runtime == n.Runtime) {
    n.LastManifestFingerprint = p.LastManifestFingerprint;
    n.LastManifestAgents = p.LastManifestAgents;
    return;
  }
  if (absentBefore && e && base::Is(e, base::ErrNotExist)) return;
  bool freshIDRecord = p.InstallationID == n.InstallationID && p.WorkspaceID.empty() && p.RunnerID.empty() &&
                       p.RunnerSecret.empty() && p.BaseURL.empty() && p.Runtime.empty() &&
                       p.LastManifestFingerprint.empty() && p.LastManifestAgents && p.LastManifestAgents->empty();
  if (absentBefore && !e && p.WorkspaceID != n.WorkspaceID && !n.InstallationID.empty() && freshIDRecord) return;
  n.LastManifestFingerprint.clear();
  n.LastManifestAgents.reset();
}

std::vector<std::string> ferlinsTeamRuntimeConfigMissingFields(const ferlinsTeamRuntimeConfig& c) {
  std::vector<std::string> out;
  const std::pair<const char*, const std::string*> fields[] = {
      {"workspace_id", &c.WorkspaceID}, {"runner_id", &c.RunnerID}, {"runner_secret", &c.RunnerSecret},
      {"base_url", &c.BaseURL}};
  for (const auto& [key, v] : fields) {
    if (base::TrimSpace(*v).empty()) out.emplace_back(key);
  }
  return out;
}

base::Error persistFerlinsTeamManifestFingerprint(std::string_view ferlinsHome, std::string_view fingerprint,
                                                  const std::vector<std::string>& handles,
                                                  const ferlinsTeamRuntimeConfig& k) {
  if (fingerprint.empty()) return {};
  return withFerlinsTeamRuntimeConfigLock(ferlinsHome, [&]() -> base::Error {
    auto [stored, err] = readFerlinsTeamRuntimeConfig(ferlinsHome);
    if (err) return err;
    if (stored.WorkspaceID != k.WorkspaceID || stored.RunnerID != k.RunnerID || stored.RunnerSecret != k.RunnerSecret ||
        stored.BaseURL != k.BaseURL) {
      return {};
    }
    if (stored.LastManifestFingerprint == fingerprint && stored.LastManifestAgents && *stored.LastManifestAgents == handles) {
      return {};
    }
    stored.LastManifestFingerprint = std::string(fingerprint);
    stored.LastManifestAgents = handles;
    return writeFerlinsTeamRuntimeConfigLocked(ferlinsHome, stored);
  });
}

std::string readMachineID() {
  for (const auto& path : FerlinsMachineIDFiles()) {
    auto data = base::ReadFile(path);
    if (!data) continue;
    std::string id(base::TrimSpace(*data));
    if (!id.empty()) return id;
  }
  auto out = FerlinsIORegOutput();
  if (!out) return "";
  for (std::string_view line : base::SplitString(*out, '\n')) {
    if (line.find("IOPlatformUUID") == std::string_view::npos) continue;
    const std::vector<std::string_view> pieces = base::SplitString(line, '"');
    if (pieces.size() > 3 && !base::TrimSpace(pieces[3]).empty()) return std::string(base::TrimSpace(pieces[3]));
  }
  return "";
}

base::Result<std::string> ensureFerlinsInstallationID(std::string_view ferlinsHome) {
  std::string id;
  base::Error err = withFerlinsTeamRuntimeConfigLock(ferlinsHome, [&]() -> base::Error {
    auto [c, readErr] = readFerlinsTeamRuntimeConfig(ferlinsHome);
    bool absent = ferlinsTeamRuntimeConfigIsAbsent(ferlinsHome, readErr);
    if (!c.InstallationID.empty()) {
      id = c.InstallationID;
      return {};
    }
    std::array<uint8_t, 16> raw{};
    BASE_RETURN_IF_ERROR(RandomRead(raw));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : raw) {
      hex.push_back(kHex[b >> 4]);
      hex.push_back(kHex[b & 15]);
    }
    c.InstallationID = hex;
    if (absent) c.LastManifestAgents = std::vector<std::string>{};
    BASE_RETURN_IF_ERROR(writeFerlinsTeamRuntimeConfigLocked(ferlinsHome, c));
    id = hex;
    return {};
  });
  if (err) return std::unexpected(err);
  return id;
}

base::Result<std::string> machineInstallVerifier(std::string_view workspaceID, std::string_view ferlinsHome) {
  std::string machine = readMachineID();
  if (machine.empty()) return ensureFerlinsInstallationID(ferlinsHome);
  std::string input = std::string(kTeamInstallLabel) + std::string(workspaceID) + ":" + machine;
  return base::SHA256Hex(input).substr(0, 32);
}

}  // namespace pellmorbus
