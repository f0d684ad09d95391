// Setup telemetry: client log records of `ferlins setup` that never carry a
// secret, an e-mail address, a web address or a local path, sent best effort.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "cmd/pellmor/ferlins_setup/telemetry.h"
#include "cmd/pellmor/shell/version.h"
#include "internal/base/base_seams.h"
#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorsync/constants.h"

namespace pellmor::cmd {

using json = nlohmann::json;

namespace {

constexpr size_t kTelemetrySummaryBytes = 180;

bool telemetryTerminator(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '"' || c == '\'' || c == ')' || c == ',' || c == ':' ||
         c == ';' || c == ']' || c == '}';
}
bool telemetryBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool telemetryLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

void telemetryReplaceAll(std::string& text, const RE2& re, std::string_view with) {
  RE2::GlobalReplace(&text, re, std::string(with));
}

json telemetryRecordData(const FerlinsSetupTelemetry& t) {
  return json{{"cli_version", VersionText()},   {"setup_attempt_id", t.SetupAttemptID}, {"owner_handle", t.OwnerHandle},
              {"bot_slug", t.BotSlug},          {"bot_handle", t.BotHandle},           {"runtime", t.Runtime}};
}

}  // namespace

std::string FerlinsLocalRFC3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&secs, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  long off = local.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  int hours = static_cast<int>(std::labs(off) / 3600 % 100), minutes = static_cast<int>(std::labs(off) % 3600 / 60);
  char zone[8];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", off < 0 ? '-' : '+', hours, minutes);
  return std::string(buf) + zone;
}

void EmitFerlinsSetupTelemetryWithLevelDefault(const base::Context& ctx, base::HTTPClient* client,
                                               std::string_view baseURL, std::string_view level,
                                               std::string_view event, const json& data) {
  std::string base(baseURL);
  while (base.ends_with('/')) base.pop_back();
  if (base.empty() || !client) return;
  std::string lvl = level == "warn" || level == "error" ? std::string(level) : "info";
  json fields = json::object();
  if (data.is_object()) {
    for (const auto& [k, v] : data.items()) {
      if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) continue;
      fields[k] = v;
    }
  }
  json record = {{"v", 1},
                 {"ts", FerlinsLocalRFC3339(std::chrono::system_clock::now())},
                 {"side", "client"},
                 {"level", lvl},
                 {"component", "page"},
                 {"msg", std::string(event)},
                 {"data", fields}};
  auto limited = base::WithTimeout(ctx, std::chrono::seconds(3));
  base::HTTPRequest req{.Method = "POST", .URL = base + "/api/logs"};
  req.Headers = {{"Content-Type", "application/json"}, {"X-Pellmor-CLI-Version", VersionText()}};
  // Invalid UTF-8 becomes U+FFFD rather than stopping the record.
  req.Body = base::JSONCompact(json::array({record}));
  req.Timeout = std::chrono::seconds(3);
  req.MaxBodyBytes = 4096;
  (void)client->Do(limited.ctx, req);
  limited.cancel();
}

base::Seam<void(const base::Context&, base::HTTPClient*, std::string_view, std::string_view, std::string_view,
                const json&)>
    EmitFerlinsSetupTelemetryWithLevel(EmitFerlinsSetupTelemetryWithLevelDefault);

void EmitFerlinsSetupTelemetry(const base::Context& ctx, base::HTTPClient& client, std::string_view baseURL,
                               std::string_view event,
                               const std::vector<std::pair<std::string, std::string>>& data) {
  json fields = json::object();
  for (const auto& [k, v] : data) fields[k] = v;
  EmitFerlinsSetupTelemetryWithLevel(ctx, &client, baseURL, "info", event, fields);
}

std::string FerlinsSetupFailureCode(const base::Error& err) {
  if (!err) return "";
  if (base::Is(err, base::ErrContextDeadlineExceeded)) return "approval_timeout";
  if (base::Is(err, base::ErrCanceled)) return "canceled";
  std::string text = base::ToLowerASCII(err.Message());
  auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  if (has("sign in so this computer can read")) return "library_sync_not_configured";
  if (has("invalid setup attempt id")) return "invalid_setup_attempt_id";
  if (has("invalid ferlins runtime")) return "invalid_runtime";
  if (has("invalid ferlins bot selector") || has("ferlins setup requires --bot") || has("owner handle")) {
    return "invalid_bot_selector";
  }
  if (has("ferlins setup code expired")) return "device_code_expired";
  if (has("ferlins setup poll failed")) return "poll_http_error";
  if (has("ferlins setup request failed")) return "request_http_error";
  if (has("daemon profile reload failed")) return "daemon_reload_failed";
  if (has("could not refresh local sync")) return "library_sync_refresh_failed";
  return "setup_failed";
}

bool IsFerlinsTelemetryPathStopWord(std::string_view word) {
  while (!word.empty() && (word.front() == '.' || word.front() == '?' || word.front() == '!')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '.' || word.back() == '?' || word.back() == '!')) word.remove_suffix(1);
  static const char* const kStop[] = {"in",   "to",    "or",    "and",   "but",    "for",    "then",   "with",
                                      "from", "http",  "after", "error", "https",  "before", "failed", "because"};
  std::string lower = base::ToLowerASCII(word);
  for (const char* s : kStop) {
    if (lower == s) return true;
  }
  return false;
}

size_t ConsumeFerlinsTelemetryPath(std::string_view text, size_t start) {
  size_t at = start;
  for (;;) {
    while (at < text.size() && !telemetryTerminator(text[at])) ++at;
    if (at >= text.size() || !telemetryBlank(text[at])) return at;
    size_t word = at;
    while (word < text.size() && telemetryBlank(text[word])) ++word;
    size_t end = word;
    while (end < text.size() && !telemetryTerminator(text[end])) ++end;
    if (end == word || IsFerlinsTelemetryPathStopWord(text.substr(word, end - word))) return at;
    at = end;
  }
}

std::string RedactFerlinsTelemetryPaths(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (telemetryLetter(c) && i + 2 < text.size() && text[i + 1] == ':' && text[i + 2] == '/') {
      out += "[path]";
      i = ConsumeFerlinsTelemetryPath(text, i + 2);
      continue;
    }
    if (c == '/' && i + 1 < text.size()) {
      char n = text[i + 1];
      if (n != '"' && n != '\'' && n != ')' && n != ',' && n != ':' && n != ';' && n != ']' && n != '}') {
        out += "[path]";
        i = ConsumeFerlinsTelemetryPath(text, i);
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string FerlinsTelemetryReasonSummaryText(std::string_view input) {
  static const RE2 email(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})");
  static const RE2 url(R"(https?://[^\s)]*)");
  static const RE2 syncKey(std::string(pellmorsync::kScopedSyncKeyPrefix) + R"([A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+)");
  static const RE2 secret(std::string(pellmorbus::kAgentSecretPrefix) + R"([A-Za-z0-9_\-]+)");
  static const RE2 attempt(R"(fla_[A-Za-z0-9_\-]+)");
  static const RE2 token(R"([A-Za-z0-9_\-]{32,})");
  static const RE2 spaces(R"(\s+)");
  std::string text(input);
  telemetryReplaceAll(text, email, "[email]");
  telemetryReplaceAll(text, url, "[url]");
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  telemetryReplaceAll(text, syncKey, std::string(pellmorsync::kScopedSyncKeyPrefix) + "[redacted]");
  telemetryReplaceAll(text, secret, std::string(pellmorbus::kAgentSecretPrefix) + "[redacted]");
  telemetryReplaceAll(text, attempt, "fla_[redacted]");
  telemetryReplaceAll(text, token, "[token]");
  text = RedactFerlinsTelemetryPaths(text);
  telemetryReplaceAll(text, spaces, " ");
  text = std::string(base::TrimSpace(text));
  if (text.size() > kTelemetrySummaryBytes) text = text.substr(0, kTelemetrySummaryBytes) + "...";
  return text;
}

std::string FerlinsTelemetryReasonHash(std::string_view summary) {
  if (summary.empty()) return "";
  return base::SHA256Hex(summary).substr(0, 24);
}

int FerlinsTelemetryHTTPStatus(std::string_view text) {
  static const RE2 re(R"(HTTP ([1-5][0-9]{2}))");
  std::string digits;
  if (!RE2::PartialMatch(text, re, &digits)) return 0;
  return std::stoi(digits);
}

void EmitFerlinsSetupFailureTelemetry(const base::Context& ctx, const base::Error& err, const FerlinsSetupTelemetry& t) {
  if (!err || base::TrimSpace(t.BaseURL).empty()) return;
  base::HTTPClient client(std::chrono::seconds(5));
  json data = telemetryRecordData(t);
  std::string summary = FerlinsTelemetryReasonSummaryText(err.Message());
  data["outcome"] = "failed";
  data["failure_code"] = FerlinsSetupFailureCode(err);
  data["reason_summary"] = summary;
  data["reason_hash"] = FerlinsTelemetryReasonHash(summary);
  data["reason_length"] = err.Message().size();
  if (int status = FerlinsTelemetryHTTPStatus(err.Message()); status > 0) data["http_status"] = status;
  EmitFerlinsSetupTelemetryWithLevel(ctx, &client, t.BaseURL, "error", "ferlins_cli_setup_failed", data);
}

void EmitFerlinsSetupWarningTelemetry(const base::Context& ctx, base::HTTPClient* client, std::string_view code,
                                      std::string_view reason, const FerlinsSetupTelemetry& t) {
  if (base::TrimSpace(reason).empty() || base::TrimSpace(t.BaseURL).empty()) return;
  json data = telemetryRecordData(t);
  std::string summary = FerlinsTelemetryReasonSummaryText(reason);
  data["outcome"] = "warning";
  data["warning_code"] = std::string(code);
  data["reason_summary"] = summary;
  data["reason_hash"] = FerlinsTelemetryReasonHash(summary);
  data["reason_length"] = reason.size();
  EmitFerlinsSetupTelemetryWithLevel(ctx, client, t.BaseURL, "warn", "ferlins_cli_setup_warning", data);
}

}  // namespace pellmor::cmd
