// `pellmor docs import <folder>`: a folder tree of Markdown files becomes
// Library folders and documents on the service, as a registered agent
// profile. A manifest inside the folder (one per origin and owner) records
// what was created, so a re-run skips it, and marks each document as
// pending before its create is sent, so an interrupted create is never
// repeated blindly.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/docs/docs_create.h"

namespace pellmorbus {

struct docsImportOptions {
  std::string Home;
  std::string Profile;  // without a leading "@"
  std::string BaseURL;
  bool JSON = false;
  bool DryRun = false;
  std::string Dir;
};

struct importEntry {
  std::string relPath;  // "/"-separated, below the import root
  std::string relDir;   // "" for a file in the root
  std::string absPath;
};

struct importScan {
  std::vector<importEntry> Entries;  // by relPath bytes
  std::vector<std::string> Folders;  // by depth, then bytes
};

struct importManifest {
  std::map<std::string, std::string> folders;  // relative folder path -> Library folder id
  std::map<std::string, std::string> docs;     // relative file path -> document id
  std::map<std::string, bool> pending;         // relative file path -> true
};

struct importResult {
  int64_t foldersCreated = 0;
  int64_t foldersSkipped = 0;
  int64_t docsCreated = 0;
  int64_t docsSkipped = 0;
  std::vector<std::string> failed;
};

// Matched by the error of a request that never left: it could not be built
// or its base URL has another scheme than http or https.
extern const base::Error ErrDocsRequestNotSent;  // "request not sent"

base::Result<docsImportOptions> parseDocsImportArgs(const std::vector<std::string>& args);

base::Error docsImportCommand(const base::Context& ctx, const DocsPathsResolver& resolvePaths,
                              const docsImportOptions& options, std::ostream& out);

base::Result<importScan> scanImportDir(const std::string& root);
base::Error checkFolderTrimCollisions(const std::vector<std::string>& folders);
// The name trimmed of Unicode White_Space and U+FEFF at both ends.
std::string trimImportFolderName(std::string_view name);

std::string importManifestPath(std::string_view root, std::string_view origin, std::string_view handle);
base::Result<importManifest> loadImportManifest(const std::string& path);
base::Error saveImportManifest(const std::string& path, const importManifest& manifest);
// The file's bytes: folders, docs, pending (left out when empty), keys
// sorted, two-space indentation, no final newline.
std::string encodeImportManifest(const importManifest& manifest);

base::Error reportImportDryRun(std::ostream& out, bool json, const importManifest& manifest, const importScan& scan);

base::Result<std::string> postDocsFolder(const base::Context& ctx, std::string_view origin, std::string_view token,
                                         std::string_view name, std::string_view parentID);

struct docsCreateInTargetResult {
  docsCreateResponse Response;
  bool Rejected = false;  // the service certainly did not create it
  base::Error Err;
};
docsCreateInTargetResult postDocsCreateInTarget(const base::Context& ctx, std::string_view origin,
                                                std::string_view token, std::string_view markdown,
                                                std::string_view parentID);

struct docsHTTPResult {
  std::string Body;
  int Status = 0;
  base::Error Err;
};
docsHTTPResult doDocsRequest(const base::Context& ctx, std::string_view origin, std::string_view token,
                             std::string_view path, std::string_view body);

void printImportResult(std::ostream& out, bool json, std::string_view handle, const importResult& result);

// What the manifest writes of this process cost: saves, bytes and fsyncs.
struct importManifestWriteStats {
  uint64_t Saves = 0;
  uint64_t Bytes = 0;
  uint64_t Fsyncs = 0;
};
importManifestWriteStats importManifestWrites();

}  // namespace pellmorbus
