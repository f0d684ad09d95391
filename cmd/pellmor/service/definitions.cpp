#include "cmd/pellmor/service/definitions.h"

#include <unistd.h>

#include "cmd/pellmor/service/pins.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/bus_config.h"
#include "internal/pellmorbus/home/runtime_env.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/session/trusted_executable.h"

namespace pellmor::cmd {

namespace {

// The fields both records share, built in the order of their steps.
base::Result<serviceDefinition> buildServiceDefinitionBase(std::string_view home, std::string_view ferlinsHome,
                                                            std::string_view programPath) {
  serviceDefinition b;
  BASE_ASSIGN_OR_RETURN(b.paths, ResolveCLIPaths(home));
  std::string ferlins(ferlinsHome);
  if (ferlins.empty()) {
    if (auto cfg = pellmorbus::ReadBusConfig(b.paths); cfg && cfg->Exists && !cfg->Config.FerlinsHome.empty()) {
      ferlins = cfg->Config.FerlinsHome;
    }
  }
  BASE_ASSIGN_OR_RETURN(b.FerlinsHome, pellmorbus::ResolveFerlinsHomeForPaths(ferlins, b.paths));
  BASE_ASSIGN_OR_RETURN(b.BinaryPath, resolveLaunchdBinaryPath(programPath));
  return b;
}

void fillServiceDefinitionBase(serviceDefinition& b) {
  b.Label = launchdLabelForHome(b.paths.Home);
  b.Home = b.paths.Home;
  b.Environment = stagingServiceEnvironmentForPaths(b.paths);
  b.BaseURL = stagingServiceBaseURLForPaths(b.paths);
  b.LocalSyncV2 = pellmorbus::detail::localSyncV2ServiceOverride();
  b.NPMBin = installNpmBinaryPin();
  b.TmuxBin = installTmuxBinaryPin();
  b.ZelkBin = installZelkBinaryPin();
  b.StdoutPath = base::filepath::Join(b.paths.Logs, kServiceStdoutLogName);
  b.StderrPath = base::filepath::Join(b.paths.Logs, kServiceStderrLogName);
  b.ProgramArguments = {b.BinaryPath, "bus", "run", "--home", b.Home};
}

// The pinned environment entries after PELLMOR_IO_HOME, in their order.
std::vector<std::pair<std::string_view, const std::string*>> servicePinnedEnvironment(const serviceDefinition& c) {
  return {{"PELLMOR_IO_ENV", &c.Environment},   {"PELLMOR_IO_LOCAL_SYNC_V2", &c.LocalSyncV2},
          {"PELLMOR_IO_BASE_URL", &c.BaseURL},  {"PELLMOR_IO_NPM_BIN", &c.NPMBin},
          {"PELLMOR_IO_TMUX_BIN", &c.TmuxBin},  {"PELLMOR_IO_ZELK_BIN", &c.ZelkBin}};
}

bool xmlCharInRange(char32_t r) {
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

void writePlistStringIndented(std::string& out, std::string_view key, std::string_view value, int level) {
  const std::string tabs(static_cast<size_t>(level), '\t');
  out += tabs + "<key>" + xmlText(key) + "</key>\n";
  out += tabs + "<string>" + xmlText(value) + "</string>\n";
}

// systemdQuoteArg with every `$` doubled: systemd expands `$NAME` and
// `${NAME}` inside ExecStart= arguments (and reads `$$` as `$`), so a path
// holding one must not become another argument. The program itself, the
// first word, is taken as it stands: it gets no doubling.
std::string systemdQuoteExecArg(std::string_view text) {
  std::string quoted = systemdQuoteArg(text);
  std::string out;
  out.reserve(quoted.size());
  for (char c : quoted) {
    out += c;
    if (c == '$') out += '$';
  }
  return out;
}

std::string systemdDoublePercent(std::string_view text) {
  std::string out;
  for (char c : base::ToValidUTF8(text)) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

bool hasUnitControlCharacter(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::string serviceFileTempSuffix() {
  uint8_t buf[8];
  if (pellmorbus::RandomRead(std::span<uint8_t>(buf, sizeof buf))) {
    // A failing random source still must not let two writers collide.
    static std::atomic<uint64_t> counter{0};
    return std::to_string(::getpid()) + "-" + std::to_string(++counter);
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

}  // namespace

std::string canonicalLaunchdHome(std::string_view home) {
  const std::string cleaned = base::filepath::Clean(home);
  if (auto real = base::Realpath(cleaned)) return base::filepath::Clean(*real);
  std::string prefix = cleaned;
  while (true) {
    std::string parent = base::filepath::Dir(prefix);
    if (parent == prefix) return cleaned;
    prefix = std::move(parent);
    auto real = base::Realpath(prefix);
    if (!real) continue;
    auto rel = base::filepath::Rel(prefix, cleaned);
    if (!rel || *rel == ".") return base::filepath::Clean(*real);
    return base::filepath::Join(*real, *rel);
  }
}

std::string launchdLabelForHome(std::string_view home) {
  return std::string(kServiceLabelPrefix) + base::SHA256Hex(canonicalLaunchdHome(home)).substr(0, 12);
}

base::Result<std::string> resolveLaunchdBinaryPath(std::string_view path) {
  std::string p(path);
  if (p.empty()) {
    BASE_ASSIGN_OR_RETURN(p, pellmorbus::SelfExecutablePath());
  }
  if (!p.starts_with('/')) {
    BASE_ASSIGN_OR_RETURN(std::string wd, pellmorbus::Getwd());
    p = base::filepath::Join(wd, p);
  }
  return pellmorbus::ResolveTrustedExecutable(base::filepath::Clean(p), "pellmor binary");
}

base::Result<std::string> userLaunchAgentsDir() {
  BASE_ASSIGN_OR_RETURN(std::string home, pellmorbus::UserHomeDir());
  return base::filepath::Join(home, "Library", "LaunchAgents");
}

base::Result<std::string> userSystemdUnitDir() {
  std::string config = base::Getenv("XDG_CONFIG_HOME");
  if (!config.empty()) {
    if (!config.starts_with('/')) {
      BASE_ASSIGN_OR_RETURN(std::string wd, pellmorbus::Getwd());
      config = base::filepath::Join(wd, config);
    }
    return base::filepath::Join(base::filepath::Clean(config), "systemd", "user");
  }
  BASE_ASSIGN_OR_RETURN(std::string home, pellmorbus::UserHomeDir());
  return base::filepath::Join(home, ".config", "systemd", "user");
}

base::Result<launchAgentConfig> newLaunchAgentConfig(std::string_view home, std::string_view ferlinsHome,
                                                     std::string_view programPath) {
  BASE_ASSIGN_OR_RETURN(serviceDefinition b, buildServiceDefinitionBase(home, ferlinsHome, programPath));
  BASE_ASSIGN_OR_RETURN(std::string dir, userLaunchAgentsDir());
  fillServiceDefinitionBase(b);
  launchAgentConfig c;
  static_cast<serviceDefinition&>(c) = std::move(b);
  c.PlistPath = base::filepath::Join(dir, c.Label + ".plist");
  return c;
}

base::Result<systemdServiceConfig> newSystemdServiceConfig(std::string_view home, std::string_view ferlinsHome,
                                                           std::string_view programPath) {
  BASE_ASSIGN_OR_RETURN(serviceDefinition b, buildServiceDefinitionBase(home, ferlinsHome, programPath));
  BASE_ASSIGN_OR_RETURN(std::string dir, userSystemdUnitDir());
  fillServiceDefinitionBase(b);
  systemdServiceConfig c;
  static_cast<serviceDefinition&>(c) = std::move(b);
  c.UnitName = c.Label + ".service";
  c.UnitPath = base::filepath::Join(dir, c.UnitName);
  BASE_RETURN_IF_ERROR(validateSystemdServiceConfig(c));
  return c;
}

base::Result<launchAgentConfig> newLaunchAgentUninstallConfig(std::string_view home) {
  launchAgentConfig c;
  BASE_ASSIGN_OR_RETURN(c.paths, ResolveCLIPaths(home));
  BASE_ASSIGN_OR_RETURN(std::string dir, userLaunchAgentsDir());
  c.Label = launchdLabelForHome(c.paths.Home);
  c.Home = c.paths.Home;
  c.PlistPath = base::filepath::Join(dir, c.Label + ".plist");
  return c;
}

base::Result<systemdServiceConfig> newSystemdUninstallConfig(std::string_view home) {
  systemdServiceConfig c;
  BASE_ASSIGN_OR_RETURN(c.paths, ResolveCLIPaths(home));
  BASE_ASSIGN_OR_RETURN(std::string dir, userSystemdUnitDir());
  c.Label = launchdLabelForHome(c.paths.Home);
  c.UnitName = c.Label + ".service";
  c.Home = c.paths.Home;
  c.UnitPath = base::filepath::Join(dir, c.UnitName);
  return c;
}

std::string xmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    base::DecodedRune d = base::DecodeRune(text, i);
    i += d.width;
    if (!d.valid || !xmlCharInRange(d.rune)) {
      base::AppendUTF8(out, 0xFFFD);
      continue;
    }
    switch (d.rune) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: base::AppendUTF8(out, d.rune);
    }
  }
  return out;
}

std::string systemdQuoteArg(std::string_view text) {
  std::string out = "\"";
  for (char c : base::ToValidUTF8(text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  out += '"';
  return out;
}

std::string buildLaunchAgentPlist(const launchAgentConfig& c) {
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n";
  out += "<dict>\n";
  writePlistStringIndented(out, "Label", c.Label, 1);
  out += "\t<key>ProgramArguments</key>\n";
  out += "\t<array>\n";
  if (c.ProgramArguments) {
    for (const auto& a : *c.ProgramArguments) out += "\t\t<string>" + xmlText(a) + "</string>\n";
  }
  out += "\t</array>\n";
  out += "\t<key>EnvironmentVariables</key>\n";
  out += "\t<dict>\n";
  writePlistStringIndented(out, "PELLMOR_IO_HOME", c.Home, 2);
  for (const auto& [key, value] : servicePinnedEnvironment(c)) {
    if (!value->empty()) writePlistStringIndented(out, key, *value, 2);
  }
  out += "\t</dict>\n";
  writePlistStringIndented(out, "WorkingDirectory", c.Home, 1);
  writePlistStringIndented(out, "StandardOutPath", c.StdoutPath, 1);
  writePlistStringIndented(out, "StandardErrorPath", c.StderrPath, 1);
  writePlistStringIndented(out, "ProcessType", "Background", 1);
  out += "\t<key>RunAtLoad</key>\n\t<true/>\n";
  out += "\t<key>KeepAlive</key>\n\t<true/>\n";
  out += "</dict>\n";
  out += "</plist>\n";
  return out;
}

std::string buildSystemdUnit(const systemdServiceConfig& c) {
  std::string out;
  out += "[Unit]\n";
  out += "Description=Pellmor local bus daemon\n";
  out += "After=network-online.target\n";
  out += "Wants=network-online.target\n";
  out += "\n";
  out += "[Service]\n";
  out += "Type=simple\n";
  out += "ExecStart=";
  if (c.ProgramArguments) {
    for (size_t i = 0; i < c.ProgramArguments->size(); ++i) {
      if (i > 0) out += ' ';
      out += i == 0 ? systemdQuoteArg((*c.ProgramArguments)[i]) : systemdQuoteExecArg((*c.ProgramArguments)[i]);
    }
  }
  out += "\n";
  out += "Restart=always\n";
  out += "RestartSec=5\n";
  out += "Environment=" + systemdQuoteArg("PELLMOR_IO_HOME=" + c.Home) + "\n";
  for (const auto& [key, value] : servicePinnedEnvironment(c)) {
    if (!value->empty()) out += "Environment=" + systemdQuoteArg(std::string(key) + "=" + *value) + "\n";
  }
  out += "StandardOutput=append:" + systemdDoublePercent(c.StdoutPath) + "\n";
  out += "StandardError=append:" + systemdDoublePercent(c.StderrPath) + "\n";
  out += "\n";
  out += "[Install]\n";
  out += "WantedBy=default.target\n";
  return out;
}

base::Error validateSystemdServiceConfig(const systemdServiceConfig& c) {
  // BaseURL goes into an Environment= line too, and can come unchecked from
  // the staging base-URL variable: a line feed there would add unit lines.
  const std::vector<std::pair<std::string, const std::string*>> values = {
      {"binary path", &c.BinaryPath}, {"home", &c.Home},           {"environment", &c.Environment},
      {"base url", &c.BaseURL},       {"npm binary", &c.NPMBin},   {"tmux binary", &c.TmuxBin},
      {"zelk binary", &c.ZelkBin},    {"stdout path", &c.StdoutPath}, {"stderr path", &c.StderrPath},
      {"unit name", &c.UnitName},     {"unit path", &c.UnitPath}};
  for (const auto& [name, value] : values) {
    if (hasUnitControlCharacter(*value)) {
      return base::Errorf("invalid systemd unit value for %s: control characters are not allowed", name);
    }
  }
  if (c.ProgramArguments) {
    for (size_t i = 0; i < c.ProgramArguments->size(); ++i) {
      if (hasUnitControlCharacter((*c.ProgramArguments)[i])) {
        return base::Errorf("invalid systemd unit value for %s: control characters are not allowed",
                            base::Sprintf("program argument %d", i));
      }
    }
  }
  return {};
}

base::Error writeServiceFile(const std::string& path, std::string_view bytes) {
  const std::string dir = base::filepath::Dir(path);
  BASE_RETURN_IF_ERROR(base::MkdirAll(dir, 0755));
  const std::string tmp =
      base::filepath::Join(dir, "." + base::filepath::Base(path) + "." + serviceFileTempSuffix() + ".tmp");
  BASE_RETURN_IF_ERROR(base::WriteNewFileAndRename(tmp, path, bytes, 0644));
  return base::Chmod(path, 0644);
}

}  // namespace pellmor::cmd
