// `pellmor diagnose`: a support bundle of one account home. The daemon's logs,
// an optional sanitized copy of the message store, files the user adds and a
// small description of the installation are packed into one gzip-compressed
// tar archive, written to a private file, listed, and uploaded to the
// service on request.
//
// The daemon's log is never rotated, so on a home used for months it is far
// larger than the upload takes. The bundle then holds the newest part of each
// log that fits the upload's bound, cut where a line begins (the members keep
// their names; system.json's "log_bytes_left_out" says how much of each log
// was left out). Every member is streamed from its file into an unlinked
// temporary file, so memory does not grow with the files; only the upload
// reads the archive, which is within the bound, whole.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sqlite.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

// The upload's bound on the archive: 25 MiB.
inline constexpr size_t kDiagnoseUploadMaxBytes = 26214400;
// How much of the upload's answer is read.
inline constexpr size_t kDiagnoseUploadReplyMaxBytes = 8192;

// One archive member while the bundle is built. An entry with a body, or
// without a source, is taken as it is; otherwise its source is opened by
// materializeEntries, and a missing source drops an optional entry.
struct bundleEntry {
  std::string Name;    // the member's name inside the archive
  std::string Source;  // the file it is read from; empty when Body is given
  std::string Body;
  bool Optional = false;
  // A log: when the bundle would pass the upload's bound, only its newest
  // part is taken, from the start of a line to the end it had when opened.
  bool Tail = false;
  // An entry read from a file (its source, or the history snapshot): the
  // open file, and the part of it that becomes the member.
  std::shared_ptr<base::Fd> File;
  uint64_t Offset = 0;      // where the member starts in File: the bytes left out before it
  uint64_t SourceSize = 0;  // the file's length when it was opened; the member ends there

  // The member's length: the file's from Offset on, else the body's.
  uint64_t MemberSize() const { return File ? SourceSize - Offset : Body.size(); }
};

struct diagnoseBundle {
  std::shared_ptr<base::Fd> Archive;  // an unlinked private temporary file
  uint64_t ArchiveSize = 0;
  std::vector<bundleEntry> Entries;  // materialized, in archive order
};

// The logs, the snapshot (with includeHistory, when the store exists), one
// member per attachment, and system.json; every file is opened, and checked,
// before the archive is made. The logs are cut to what fits the upload's
// bound; the history and the attachments are taken whole.
base::Result<diagnoseBundle> buildDiagnoseBundle(const base::Context& ctx, bool includeHistory,
                                                 const std::vector<std::string>& attachments,
                                                 const Paths& paths);

struct diagnoseHistorySnapshot {
  std::shared_ptr<base::Fd> File;  // the sanitized copy, open; its name is already gone
  uint64_t Size = 0;
  bool Existed = false;  // false: no store, no snapshot, no error
};

// A copy of the store made by the database engine, with the Codex control
// capabilities and delivery selectors removed. The live store is never
// changed. The copies are made in a private folder of workRoot (the home:
// they never leave it), which is gone on every way out (the copy stays
// readable through File until the last holder closes it); a folder that a
// killed run left is removed by the next bundle of the home.
base::Result<diagnoseHistorySnapshot> sanitizedDiagnoseHistory(const std::string& storePath,
                                                               const std::string& workRoot);

// One connection to the database through a file URI with the given mode
// ("rw", "ro") and a busy timeout of 5000 ms.
base::Result<base::sqlite::Database> openDiagnoseSQLite(const std::string& path, std::string_view mode);

struct diagnoseAttachment {
  std::string Name;    // "attachments/<safe name>"
  std::string Source;  // absolute path
};
// The member of the index-th (0-based) --include-file.
base::Result<diagnoseAttachment> diagnoseAttachmentEntry(const std::string& path, size_t index);
// Letters, digits, ".", "_" and "-" kept, everything else one "-", trimmed
// of "." and "-", at most 80 bytes; may be empty.
std::string sanitizeDiagnoseAttachmentName(std::string_view name);

// Opens the source of every entry that has one (links followed, never
// blocking, regular files only) and records its length; the bodies are read
// while the archive is written.
base::Result<std::vector<bundleEntry>> materializeEntries(std::vector<bundleEntry> entries);

// system.json's object (see writeSystemInfo for its text): the installation,
// the home and its profiles.
base::Result<nlohmann::json> collectSystemInfo(const base::Context& ctx, bool includeHistory, const Paths& paths);
// The text of system.json: info with "log_bytes_left_out", the bytes left
// out of each log among entries (0 for a whole one); keys sorted, two-space
// indentation, no final newline.
std::string writeSystemInfo(nlohmann::json info, const std::vector<bundleEntry>& entries);

// Writes the archive (size bytes of fd) to output, or to <home>/diagnostics/
// pellmor-diagnose-<local time>.tar.gz (directory 0700, file 0600; when that
// name is taken, the first free pellmor-diagnose-<local time>-<n>.tar.gz,
// never an existing file); the path written.
base::Result<std::string> writeDiagnoseBundle(std::string_view output, int archiveFd, uint64_t size,
                                              const Paths& paths);

// The member list, sizes and the archive's length; a log cut to its newest
// part says of how much.
void printBundleSummary(std::ostream& out, const std::vector<bundleEntry>& entries, std::string_view path,
                        size_t archiveLen);

// "1023 B", "1.0 KiB", "1.5 KiB", "25.0 MiB".
std::string humanBytes(uint64_t n);

// Asks question with " [y/N] "; yes only for "y" or "yes" (trimmed, any
// case). End of input is a no, not an error.
base::Result<bool> promptYesNo(std::istream& in, std::ostream& out, std::string_view question);

// --base-url with one trailing "/" removed, else the selected origin.
std::string resolveDiagnoseBaseURL(std::string_view flagValue);

// POST <base>/api/diagnostics; the reference id the service answers with.
base::Result<std::string> uploadDiagnoseBundle(const base::Context& ctx, std::string_view baseURL,
                                               std::string archive);
// The same for the bundle's archive file: one over the bound is refused
// before it is read.
base::Result<std::string> uploadDiagnoseBundle(const base::Context& ctx, std::string_view baseURL,
                                               const diagnoseBundle& bundle);

// The names the program was built for, in lower case: "linux", "amd64".
std::string_view diagnoseBuildOS();
std::string_view diagnoseBuildArch();

}  // namespace pellmorbus
