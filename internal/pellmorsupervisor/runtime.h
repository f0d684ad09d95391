// The immutable runtime store: every daemon version the supervisor runs is
// first copied to <root>/versions/<version>/pellmor with its SHA-256 digest
// beside it, written once and never replaced, and verified against the
// digest before each use. A candidate executable is also proven in
// isolation: it must report the expected version and pass `bus init` and
// `bus health` in a throw-away home.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace pellmorsupervisor {

// "immutable runtime content conflict" (wrapped; test with base::Is).
extern const base::Error ErrImmutableRuntimeContentConflict;

// Executables are 1 to 256 MiB.
inline constexpr int64_t kMaxRuntimeSize = 268435456;
// Output kept of one validation run.
inline constexpr size_t kMaxValidationOutput = 65536;
// Time limit of each validation run.
inline constexpr std::chrono::seconds kRuntimeValidationStep{15};

using RuntimeDigest = std::array<uint8_t, 32>;

base::Result<std::string> InstallLocalRuntime(std::string_view home, std::string_view version,
                                              std::string_view candidate);
base::Result<std::string> InstallLocalRuntimeAtRoot(std::string_view root, std::string_view version,
                                                    std::string_view candidate);

bool validateInstalledRuntimePath(std::string_view home, std::string_view version, std::string_view path);
bool validateInstalledRuntimePathContext(const base::Context& ctx, std::string_view home, std::string_view version,
                                         std::string_view path);
bool ValidateInstalledRuntimePathAtRoot(const base::Context& ctx, std::string_view root, std::string_view version,
                                        std::string_view path);

base::Result<bool> filesHaveSameSHA256(const std::string& a, const std::string& b);
base::Result<RuntimeDigest> hashRuntimeFileContext(const base::Context& ctx, const std::string& path);
base::Result<RuntimeDigest> hashRuntimeFile(const std::string& path);
// Writes <destination>.sha256 with the hex digest of source.
base::Error persistRuntimeDigest(const std::string& source, const std::string& destination);
std::string RuntimeDigestHex(const RuntimeDigest& d);

base::Error ValidateRuntimeBinary(const base::Context& ctx, const std::string& executable,
                                  std::string_view expectedVersion);
base::Result<std::string> ProbeRuntimeVersion(const base::Context& ctx, const std::string& executable);
base::CancelContext runtimeValidationStepContext(const base::Context& ctx);

struct RuntimeValidationRun {
  std::string output;  // at most kMaxValidationOutput bytes
  base::Error err;
};
// Runs the executable with exactly these arguments and environment as the
// leader of its own process group; its stray group members are stopped
// afterwards.
RuntimeValidationRun runRuntimeValidation(const base::Context& ctx, const std::string& executable,
                                          const std::vector<std::string>& args, const std::vector<std::string>& env);

// "pellmor-linux-amd64" or "pellmor-linux-arm64": this platform's executable
// inside a release package.
base::Result<std::string> RuntimeTargetName();

}  // namespace pellmorsupervisor
