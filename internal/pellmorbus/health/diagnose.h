// `pellmor diagnose`: a support bundle of one account home. The daemon's logs,
// an optional sanitized copy of the message store, files the user adds and a
// small description of the installation are packed into one gzip-compressed
// tar archive in memory, written to a private file, listed, and uploaded to
// the service on request.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sqlite.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

// The upload's bound on the archive: 25 MiB.
inline constexpr size_t kDiagnoseUploadMaxBytes = 26214400;
// How much of the upload's answer is read.
inline constexpr size_t kDiagnoseUploadReplyMaxBytes = 8192;

// One archive member while the bundle is built. An entry with a body, or
// without a source, is taken as it is; otherwise its source is read, and a
// missing source drops an optional entry.
struct bundleEntry {
  std::string Name;    // the member's name inside the archive
  std::string Source;  // the file it is read from; empty when Body is given
  std::string Body;
  bool Optional = false;
};

struct diagnoseBundle {
  std::string Archive;
  std::vector<bundleEntry> Entries;  // materialized, in archive order
};

// The logs, the snapshot (with includeHistory, when the store exists), one
// member per attachment, and system.json; every file is read before the
// archive is made.
base::Result<diagnoseBundle> buildDiagnoseBundle(const base::Context& ctx, bool includeHistory,
                                                 const std::vector<std::string>& attachments,
                                                 const Paths& paths);

struct diagnoseHistorySnapshot {
  std::string Bytes;
  bool Existed = false;  // false: no store, no snapshot, no error
};

// A copy of the store made by the database engine, with the Codex control
// capabilities and delivery selectors removed. The live store is never
// changed; the private temporary directory is gone on every way out.
base::Result<diagnoseHistorySnapshot> sanitizedDiagnoseHistory(const std::string& storePath);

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

base::Result<std::vector<bundleEntry>> materializeEntries(std::vector<bundleEntry> entries);

// A gzip stream over a tar stream: every member a regular file of mode 0600
// with one modification time, owner fields zero.
base::Result<std::string> writeTarGz(const std::vector<bundleEntry>& entries);

// system.json: keys sorted, two-space indentation, no final newline.
base::Result<std::string> collectSystemInfo(const base::Context& ctx, bool includeHistory, const Paths& paths);

// Writes the archive to output, or to <home>/diagnostics/pellmor-diagnose-
// <local time>.tar.gz (directory 0700, file 0600); the path written.
base::Result<std::string> writeDiagnoseBundle(std::string_view output, std::string_view archive,
                                              const Paths& paths);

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
                                               std::string_view archive);

// The names the program was built for, in lower case: "linux", "amd64".
std::string_view diagnoseBuildOS();
std::string_view diagnoseBuildArch();

}  // namespace pellmorbus
