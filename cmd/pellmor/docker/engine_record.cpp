/*
 * Saves the variables that select a Docker engine as a small JSON object and turns them back into
 * "NAME=value" entries. Writers take them from this process or from a record already read; readers
 * go through one strict parser that separates a missing record from a broken one. The entries can
 * then be laid over the current environment to reach the same engine, or put into words for
 * messages. The engine's ID is fetched separately and stored beside them when known.
 */
#include "cmd/pellmor/docker/engine_record.h"

#include <fcntl.h>

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/docker/runners.h"
#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/private_open.h"

extern char** environ;

namespace pellmor::cmd {
namespace {

// This order is also the order of the entries, both when taken from the environment and when read
// from a file.
constexpr std::array<std::string_view, 5> kEngineVariables = {"DOCKER_HOST", "DOCKER_CONTEXT", "DOCKER_CONFIG",
                                                               "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH"};
// The record's key of the engine's own ID.
constexpr std::string_view kEngineIDKey = "engine_id";
// A record is a handful of short values.
constexpr size_t kEngineRecordLimit = 64 << 10;
// An engine's ID is a UUID or a key's fingerprint ("ABCD:EFGH:…").
constexpr size_t kEngineIDLimit = 256;

// Whether text can be an engine's ID: printable, no space, not too long.
bool engineIDValid(std::string_view text) {
  if (text.empty() || text.size() > kEngineIDLimit) return false;
  for (char c : text) {
    // Bytes above 127 fail either way: as negative values on the left where char is signed, on the
    // right where it is not.
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

bool engineVariable(std::string_view name) {
  for (std::string_view v : kEngineVariables) {
    if (v == name) return true;
  }
  return false;
}

// Without '=' the whole entry is the name, since substr accepts npos as its length.
std::string_view engineEntryName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The variables of this process that choose its engine, "NAME=value".
std::vector<std::string> engineEnvironment() {
  std::vector<std::string> out;
  for (std::string_view name : kEngineVariables) {
    std::string value = base::Getenv(std::string(name));
    // The default folder is written out in full, so a reader with another HOME still finds the
    // same configuration. With HOME empty as well, the variable is left out.
    if (name == "DOCKER_CONFIG" && value.empty()) {
      const std::string home = base::Getenv("HOME");
      if (!home.empty()) value = base::filepath::Join(home, ".docker");
    }
    // A variable set to the empty string is treated as unset.
    if (!value.empty()) out.push_back(std::string(name) + "=" + value);
  }
  return out;
}

}  // namespace

std::string principalDockerEngineRecordPath(const std::string& runtimeRoot) {
  return base::filepath::Join(runtimeRoot, "docker-engine.json");
}

std::string principalDockerEngineLedgerRecordPath(const pellmorbus::Paths& home, const std::string& key) {
  return base::filepath::Join(home.Home, "sync", "principal-runtime-volumes", key + ".docker-engine.json");
}

base::Error writePrincipalDockerEngineRecordAt(const std::string& path, std::string_view engineID) {
  return writePrincipalDockerEngineRecordFileAt(
      path, principalDockerEngineRecord{.entries = engineEnvironment(), .engineID = std::string(engineID)});
}

base::Error writePrincipalDockerEngineRecordFileAt(const std::string& path, const principalDockerEngineRecord& record) {
  nlohmann::json doc = nlohmann::json::object();
  for (const std::string& e : record.entries) {
    const std::string name(engineEntryName(e));
    // Splits at the first '=', so "DOCKER_HOST=a=b" stores "a=b". Each entry must contain '='; if
    // a name occurs twice, the last value stays.
    doc[name] = e.substr(name.size() + 1);
  }
  if (!record.engineID.empty()) doc[std::string(kEngineIDKey)] = record.engineID;
  if (base::Error err = pellmorbus::WritePrivateFileAtomic(path, doc.dump() + "\n", 0600)) {
    return base::Errorf("record the principal runtime's Docker engine: %w", err);
  }
  return {};
}

base::Error writePrincipalDockerEngineRecord(const std::string& runtimeRoot, std::string_view engineID) {
  return writePrincipalDockerEngineRecordAt(principalDockerEngineRecordPath(runtimeRoot), engineID);
}

base::Result<std::optional<principalDockerEngineRecord>> readPrincipalDockerEngineRecordFileAt(
    const pellmorbus::Paths& home, const std::string& path) {
  auto fd = pellmorbus::OpenPrivateFile(home.Home, path, "principal runtime Docker engine record");
  if (!fd) {
    // Only a missing file means "no record"; any other failure to open it stays an error, so
    // callers do not fall back to a default engine by mistake.
    if (base::Is(fd.error(), base::ErrNotExist)) return std::optional<principalDockerEngineRecord>();
    return std::unexpected(fd.error());
  }
  BASE_ASSIGN_OR_RETURN(std::string text, base::ReadAll(fd->get(), kEngineRecordLimit));
  // With exceptions off, bad JSON yields a discarded value, which fails the object test below like
  // an array or a number would.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  const base::Error invalid = base::Errorf("principal runtime Docker engine record %s is not valid", path);
  if (!doc.is_object()) return std::unexpected(invalid);
  principalDockerEngineRecord out;
  // Looks up the known names instead of walking the document, so other keys are ignored and cannot
  // enter an environment.
  for (std::string_view name : kEngineVariables) {
    auto it = doc.find(std::string(name));
    if (it == doc.end()) continue;
    if (!it->is_string()) return std::unexpected(invalid);
    out.entries.push_back(std::string(name) + "=" + it->get<std::string>());
  }
  if (auto it = doc.find(std::string(kEngineIDKey)); it != doc.end()) {
    // A missing ID is fine and leaves "", but one that is present and malformed invalidates the
    // whole record.
    if (!it->is_string() || !engineIDValid(it->get<std::string>())) return std::unexpected(invalid);
    out.engineID = it->get<std::string>();
  }
  return std::optional<principalDockerEngineRecord>(std::move(out));
}

base::Result<std::optional<std::vector<std::string>>> readPrincipalDockerEngineRecordAt(const pellmorbus::Paths& home,
                                                                                        const std::string& path) {
  BASE_ASSIGN_OR_RETURN(std::optional<principalDockerEngineRecord> record,
                        readPrincipalDockerEngineRecordFileAt(home, path));
  // Keep nullopt apart from an empty list: the first means no record, the second a record that
  // names no variable.
  if (!record) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(record->entries));
}

base::Result<std::optional<std::vector<std::string>>> readPrincipalDockerEngineRecord(const pellmorbus::Paths& home,
                                                                                      const std::string& runtimeRoot) {
  return readPrincipalDockerEngineRecordAt(home, principalDockerEngineRecordPath(runtimeRoot));
}

base::Result<std::string> principalDockerEngineID(const base::Context& ctx, const std::string& docker) {
  principalDockerOutput out = runPrincipalDockerCommand(ctx, docker, {"info", "--format", "{{.ID}}"});
  const std::string said(base::TrimSpace(out.output));
  if (out.err) return std::unexpected(base::Errorf("%s info: %w (%s)", docker, out.err, said));
  // A successful exit is not enough: empty output, or a message containing spaces, is refused here
  // rather than recorded as an ID.
  if (!engineIDValid(said)) {
    return std::unexpected(base::Errorf("%s info gave no Docker engine ID (%q)", docker, said));
  }
  return said;
}

std::string principalDockerEngineName(const std::optional<std::vector<std::string>>& entries) {
  // An empty list does not fall back to this process; it leads to "the default Docker engine"
  // below.
  const std::vector<std::string> own = entries ? *entries : engineEnvironment();
  auto value = [&](std::string_view name) -> std::string {
    for (const std::string& e : own) {
      if (engineEntryName(e) == name) return e.substr(name.size() + 1);
    }
    return "";
  };
  // The first value that is set decides the wording: with both a host and a context, only the host
  // is named.
  if (std::string host = value("DOCKER_HOST"); !host.empty()) return "the Docker engine at " + host;
  if (std::string context = value("DOCKER_CONTEXT"); !context.empty()) {
    return "the Docker context " + base::Quote(context);
  }
  if (std::string config = value("DOCKER_CONFIG"); !config.empty()) {
    return "the Docker engine of the current context of " + config;
  }
  return "the default Docker engine";
}

std::vector<std::string> principalDockerEnvironmentWithEngine(const std::vector<std::string>& entries) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Engine variables are dropped even when entries has no replacement. Otherwise a
    // DOCKER_CONTEXT from the shell would mix with a recorded DOCKER_HOST.
    if (!engineVariable(engineEntryName(entry))) env.emplace_back(entry);
  }
  for (const std::string& e : entries) {
    // Entries can set engine variables only; a PATH among them is skipped.
    if (engineVariable(engineEntryName(e))) env.push_back(e);
  }
  return env;
}

}  // namespace pellmor::cmd
