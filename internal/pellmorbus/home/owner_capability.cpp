/*
 * Creates, checks and reads the token file that stands for the owner. EnsureOwnerCapability makes
 * the directories first, then opens the existing file through the private-file checks and either
 * keeps its token or generates and atomically writes another. Both ReadPrivateCapability forms and
 * the ensure path share ReadCapabilityFromReader, so the size limit and trimming are the same
 * everywhere. Only the ensure path matches the token against the pattern; plain readers get
 * whatever text the file holds.
 */
#include "internal/pellmorbus/home/owner_capability.h"

#include "internal/pellmorbus/home/patterns.h"

#include <algorithm>
#include <array>

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/private_open.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

using base::Error;

const Error ErrCapabilityTooLarge = Error::Sentinel("capability file too large");

namespace {
constexpr size_t kCapabilityReadLimit = 1024;
constexpr std::string_view kOwnerCapabilityLabel = "owner capability file";
}  // namespace

namespace detail {

// capabilityTokenPattern checked byte by byte: every owner request checks
// the stored capability.
bool isCapabilityToken(std::string_view token) {
  if (!token.starts_with(kCapabilityPrefix)) return false;
  std::string_view rest = token.substr(kCapabilityPrefix.size());
  if (rest.size() < 20 || rest.size() > 128) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

base::Result<std::string> generateCapabilityToken() {
  std::array<uint8_t, 32> raw{};
  BASE_RETURN_IF_ERROR(RandomRead(raw));
  std::string token(kCapabilityPrefix);
  token += base::Base64RawURLEncode(
      std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  // Holds new tokens to the same test that EnsureOwnerCapability applies on its next run; a token
  // failing it would be replaced each time.
  if (!isCapabilityToken(token)) return std::unexpected(base::ErrInvalid);
  return token;
}

}  // namespace detail

base::Result<std::string> ReadCapabilityFromReader(int fd) {
  // The extra byte tells a full file from an oversized one: 1024 bytes pass, 1025 fail. Size is
  // judged before trimming, so padding counts.
  BASE_ASSIGN_OR_RETURN(std::string data, base::ReadAll(fd, kCapabilityReadLimit + 1));
  if (data.size() > kCapabilityReadLimit) return std::unexpected(ErrCapabilityTooLarge);
  return std::string(base::TrimSpace(data));
}

base::Result<std::string> ReadPrivateCapability(const std::string& home, const std::string& path,
                                                std::string_view label) {
  BASE_ASSIGN_OR_RETURN(base::Fd fd, OpenPrivateFile(home, path, label));
  auto token = ReadCapabilityFromReader(fd.get());
  (void)fd.Close();
  return token;
}

base::Result<std::string> ReadPrivateCapability(PrivateFileCache& cache, const std::string& home,
                                                const std::string& path, std::string_view label,
                                                HomeDirsSeen* dirs) {
  return cache.Read(home, path, label, [](int fd) { return ReadCapabilityFromReader(fd); }, dirs);
}

base::Result<EnsuredOwnerCapability> EnsureOwnerCapability(const Paths& paths) {
  BASE_RETURN_IF_ERROR(EnsureBaseDirs(paths));
  auto file = OpenPrivateFile(paths.Home, paths.OwnerCapability, kOwnerCapabilityLabel);
  if (file) {
    auto token = ReadCapabilityFromReader(file->get());
    if (token && detail::isCapabilityToken(*token)) {
      // Works on the open descriptor, so the mode changes on the very file whose token was just
      // checked, whatever the path names by now.
      if (Error err = base::Fchmod(file->get(), 0600)) return std::unexpected(err);
      BASE_RETURN_IF_ERROR(file->Close());
      return EnsuredOwnerCapability{paths.OwnerCapability, false};
    }
    (void)file->Close();
    // An oversized file falls through to be replaced, as does a malformed token. Other read errors
    // stop here, so a file that could not be read is not overwritten.
    if (!token && !token.error().SameAs(ErrCapabilityTooLarge)) {
      return std::unexpected(token.error());
    }
  } else if (!base::Is(file.error(), base::ErrNotExist)) {
    return std::unexpected(file.error());
  }
  // Generated before the write, so a failure of the random source leaves the existing file as it
  // was.
  BASE_ASSIGN_OR_RETURN(std::string token, detail::generateCapabilityToken());
  BASE_RETURN_IF_ERROR(WritePrivateFileAtomic(paths.OwnerCapability, token + "\n", 0600));
  return EnsuredOwnerCapability{paths.OwnerCapability, true};
}

}  // namespace pellmorbus
