// The live loop's files and records: the cursor file, live-status.json, the
// decoding of one event frame and its runtime log line.
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorsync/constants.h"
#include "internal/pellmorsync/engine/runtime_log.h"
#include "internal/pellmorsync/live/live_sync.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;

namespace {

bool cursorKeyByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string cursorKey(std::string_view keyID) {
  if (keyID.empty()) return "default";
  std::string out;
  for (size_t i = 0; i < keyID.size();) {
    base::DecodedRune r = base::DecodeRune(keyID, i);
    size_t width = r.width == 0 ? 1 : r.width;
    out.push_back(width == 1 && cursorKeyByte(keyID[i]) ? keyID[i] : '_');
    i += width;
  }
  return out;
}

}  // namespace

std::string liveCursorFile(const pellmorbus::Paths& paths, const Config& config) {
  return fp::Join(syncDir(paths), "live-cursor-" + cursorKey(config.KeyID));
}

base::Result<std::string> readLiveCursor(const pellmorbus::Paths& paths, const Config& config) {
  auto data = base::ReadRegularFileNoFollow(liveCursorFile(paths, config), kSyncConfigFileLimit);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return std::string();
    return std::unexpected(data.error());
  }
  std::string_view cursor = base::TrimSpace(*data);
  if (cursor.empty() || base::HasLineBreakOrNUL(cursor)) return std::string();
  return std::string(cursor);
}

base::Error writeLiveCursor(std::string_view cursor, const pellmorbus::Paths& paths, const Config& config) {
  if (cursor.empty() || base::HasLineBreakOrNUL(cursor)) return {};
  // By rename: a crash leaves the old cursor or the new one, never a torn one.
  return pellmorbus::WritePrivateFileAtomicExistingDir(liveCursorFile(paths, config), std::string(cursor) + "\n",
                                                       0600);
}

std::string liveStatusFile(const pellmorbus::Paths& paths) { return fp::Join(syncDir(paths), "live-status.json"); }

base::Error writeLiveConnectionStatus(std::string_view state, const pellmorbus::Paths& paths, const Config& config) {
  nlohmann::ordered_json doc;
  doc["state"] = state;
  doc["root"] = config.Root;
  doc["base_url"] = config.BaseURL;
  if (!config.KeyID.empty()) doc["key_id"] = config.KeyID;
  doc["updated_at"] = base::FormatRFC3339(pellmorsync::Now());
  std::string text;
  try {
    text = base::JSONFile(doc);
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("encode live status: %s", e.what());
  }
  // Other processes read this file (the runtime environment of sessions):
  // they see the old state or the new one, never a part of either.
  return pellmorbus::WritePrivateFileAtomic(liveStatusFile(paths), text, 0600);
}

std::optional<LiveEvent> decodeLiveEvent(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  LiveEvent ev;
  int64_t revision = 0;
  bool hasRevision = false;
  if (const nlohmann::json* r = base::JSONMember(*doc, "revision"); r && !r->is_null()) hasRevision = true;
  if (base::JSONDecodeString(*doc, "type", ev.Type) || base::JSONDecodeString(*doc, "event_id", ev.EventID) ||
      base::JSONDecodeString(*doc, "cursor", ev.Cursor) || base::JSONDecodeOptionalString(*doc, "slug", ev.Slug) ||
      base::JSONDecodeInt64(*doc, "revision", revision) ||
      base::JSONDecodeOptionalString(*doc, "content_hash", ev.ContentHash) ||
      base::JSONDecodeOptionalString(*doc, "updated_at", ev.UpdatedAt) ||
      base::JSONDecodeOptionalString(*doc, "reason", ev.Reason)) {
    return std::nullopt;
  }
  if (hasRevision) ev.Revision = revision;
  return ev;
}

void writeLiveEventReceivedLog(const LiveEvent& event, const pellmorbus::Paths& paths) {
  nlohmann::json data{{"type", event.Type}, {"cursor", event.Cursor}};
  if (event.Slug && !event.Slug->empty()) data["slug"] = *event.Slug;
  if (event.Reason && !event.Reason->empty()) data["reason"] = *event.Reason;
  writeSyncRuntimeLog("info", "sync.live.event_received", data, paths);
}

}  // namespace pellmorsync::detail
