/*
 * Parses a mountinfo table into a map keyed by mount point, looks up single paths in it, judges
 * whether what is mounted there outlives a restart, and writes a filled readiness record as JSON.
 * dockerAgentMountPoints builds the table that dockerAgentMountStatus takes, so one read can serve
 * several lookups. Paths are unescaped as the table is built, because lookups compare them with
 * plain cleaned paths.
 */
#include "internal/pellmorbus/health/docker_readiness.h"

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"

namespace pellmorbus {
namespace {

// The fields are views into line, so they must not outlive its text. A run of blanks counts as one
// separator and gives no empty field.
std::vector<std::string_view> mountInfoFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' || line[i] == '\f')) ++i;
    size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' || line[i] == '\f')) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

nlohmann::ordered_json encodeDockerAgentMount(const dockerAgentMountReadiness& m) {
  nlohmann::ordered_json j = {{"path", m.Path}, {"mounted", m.Mounted}, {"persistent", m.Persistent}};
  if (!m.FSType.empty()) j["fs_type"] = m.FSType;
  if (!m.Source.empty()) j["source"] = m.Source;
  return j;
}

}  // namespace

std::string unescapeMountInfoPath(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    std::string_view rest = text.substr(i);
    // The doubled backslash is consumed as a pair, so an escaped backslash followed by 040 yields
    // a backslash and the digits 040, not a space.
    if (rest.starts_with("\\\\")) {
      out += '\\';
      i += 2;
    } else if (rest.starts_with("\\040")) {
      out += ' ';
      i += 4;
    } else if (rest.starts_with("\\011")) {
      out += '\t';
      i += 4;
    } else if (rest.starts_with("\\012")) {
      out += '\n';
      i += 4;
    } else {
      out += text[i++];
    }
  }
  return out;
}

dockerAgentMountTable dockerAgentMountPoints(const std::string& path) {
  dockerAgentMountTable table;
  auto data = base::ReadFile(path);
  if (!data) return table;
  for (std::string_view line : base::SplitString(*data, '\n')) {
    std::vector<std::string_view> f = mountInfoFields(line);
    if (f.size() < 5) continue;
    // The number of fields before the lone "-" varies, so type and source are found relative to
    // it. In "36 35 98:0 / /data rw shared:1 - ext4 /dev/sda1 rw" the path is f[4], sep is 7, the
    // type f[8] and the source f[9].
    size_t sep = 0;
    while (sep < f.size() && f[sep] != "-") ++sep;
    if (sep == f.size() || f.size() - sep - 1 < 2) continue;
    dockerAgentMountPoint mp{.Path = unescapeMountInfoPath(f[4]), .FSType = std::string(f[sep + 1]),
                             .Source = unescapeMountInfoPath(f[sep + 2])};
    table[mp.Path] = mp;
  }
  return table;
}

bool dockerAgentEphemeralMount(std::string_view, std::string_view fsType, std::string_view source) {
  auto memory = [](std::string_view s) {
    std::string v = base::ToLowerASCII(base::TrimSpace(s));
    return v == "tmpfs" || v == "ramfs" || v == "devtmpfs";
  };
  return memory(fsType) || memory(source);
}

dockerAgentMountReadiness dockerAgentMountStatus(std::string_view path, const dockerAgentMountTable& table) {
  if (base::TrimSpace(path).empty()) return {};
  dockerAgentMountReadiness r;
  r.Path = base::filepath::Clean(path);
  auto it = table.find(r.Path);
  // Only an exact mount point counts: with /data mounted, asking for /data/state returns the
  // cleaned path with Mounted still false.
  if (it == table.end()) return r;
  r.Mounted = true;
  r.Persistent = !dockerAgentEphemeralMount(it->second.Path, it->second.FSType, it->second.Source);
  r.FSType = it->second.FSType;
  r.Source = it->second.Source;
  return r;
}

std::string dockerAgentUserHome() {
  auto home = base::UserHomeDir();
  return home ? *home : std::string();
}

nlohmann::ordered_json encodeDockerAgentReadiness(const dockerAgentReadiness& r) {
  nlohmann::ordered_json runtimes = nlohmann::ordered_json::array();
  for (const auto& rt : r.Runtimes) {
    nlohmann::ordered_json j = {{"name", rt.Name}, {"installed", rt.Installed}, {"authenticated", rt.Authenticated}};
    if (!rt.Hint.empty()) j["hint"] = rt.Hint;
    runtimes.push_back(std::move(j));
  }
  return {{"state", encodeDockerAgentMount(r.State)}, {"home", encodeDockerAgentMount(r.Home)}, {"runtimes", runtimes}};
}

}  // namespace pellmorbus
