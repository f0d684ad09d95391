// The owner-only secrets of one account home: ".secrets" in the home, a
// private JSON file of named values that `pellmor secrets add` writes and
// `pellmor secrets get` reads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/private_files.h"

namespace pellmorbus {

inline constexpr size_t kSecretValueMaxBytes = 65536;
inline constexpr std::string_view kSecretsFileName = ".secrets";
inline constexpr std::string_view kSecretsLockFileName = ".secrets.lock";

struct secretsFile {
  int64_t Version = 1;
  std::map<std::string, std::string> Secrets;
  std::string UpdatedAt;  // RFC 3339 UTC, whole seconds; left out when empty
};

std::string secretsFilePath(const Paths& paths);

// A missing file is version 1 without secrets.
base::Result<secretsFile> readSecretsFile(const Paths& paths);
// Atomically, mode 0600: {"version", "secrets" (sorted), "updated_at"}, two
// spaces, one final newline.
base::Error writeSecretsFile(const secretsFile& file, const Paths& paths);

base::Error validateSecretValue(std::string_view value);

// The exclusive lock that `secrets add` holds across its read and write, so
// two adds never lose each other's secret.
base::Result<AdvisoryFileLock> lockSecretsFile(const Paths& paths);

}  // namespace pellmorbus
