/*
 * Reads, checks and writes the secrets file of one home, and takes the lock that lies beside it.
 * Reading and writing do not lock by themselves, so a caller that changes the file must hold
 * lockSecretsFile from before the read until after the write.
 */
#include "internal/pellmorbus/docs/secrets.h"

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"

namespace pellmorbus {

std::string secretsFilePath(const Paths& paths) { return base::filepath::Join(paths.Home, kSecretsFileName); }

base::Result<secretsFile> readSecretsFile(const Paths& paths) {
  auto data = base::ReadFile(secretsFilePath(paths));
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return secretsFile{};
    return std::unexpected(data.error());
  }
  const base::Error invalid = base::Error::New("invalid secrets file");
  auto parsed = base::ParseJSON(*data);
  if (!parsed || !parsed->is_object()) return std::unexpected(invalid);
  secretsFile out;
  // Replaces the struct's default of 1, so that a file whose version is absent or null is refused
  // at the end and not taken for version 1.
  out.Version = 0;
  if (auto it = parsed->find("version"); it != parsed->end() && !it->is_null()) {
    auto v = base::JSONWholeNumber(*it);
    if (!v) return std::unexpected(invalid);
    out.Version = *v;
  }
  if (auto it = parsed->find("secrets"); it != parsed->end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(invalid);
    for (auto kv = it->begin(); kv != it->end(); ++kv) {
      if (!kv.value().is_string()) return std::unexpected(invalid);
      out.Secrets[kv.key()] = kv.value().get<std::string>();
    }
  }
  if (auto it = parsed->find("updated_at"); it != parsed->end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(invalid);
    out.UpdatedAt = it->get<std::string>();
  }
  // Checked last, so a file of another version with a wrongly typed field reports "invalid secrets
  // file" instead.
  if (out.Version != 1) return std::unexpected(base::Error::New("unsupported secrets file version"));
  return out;
}

base::Error writeSecretsFile(const secretsFile& file, const Paths& paths) {
  nlohmann::ordered_json j;
  j["version"] = file.Version;
  j["secrets"] = nlohmann::json(file.Secrets);
  if (!file.UpdatedAt.empty()) j["updated_at"] = file.UpdatedAt;
  return WritePrivateFileAtomic(secretsFilePath(paths), base::JSONFile(j), 0600);
}

// The limit counts bytes, not characters, and is inclusive: 65536 bytes pass, 65537 fail.
base::Error validateSecretValue(std::string_view value) {
  if (value.empty()) return base::Error::New("secret value must not be empty");
  if (value.find('\0') != std::string_view::npos) return base::Error::New("secret value must not contain NUL bytes");
  if (value.size() > kSecretValueMaxBytes) return base::Errorf("secret value exceeds %d bytes", kSecretValueMaxBytes);
  return {};
}

base::Result<AdvisoryFileLock> lockSecretsFile(const Paths& paths) {
  // The lock file lies in the home, so the directory has to exist first.
  BASE_RETURN_IF_ERROR(base::MkdirAll(paths.Home, 0700));
  return AcquireAdvisoryFileLock(base::filepath::Join(paths.Home, kSecretsLockFileName), false);
}

}  // namespace pellmorbus
