// `pellmor bus pair` and the texts it prints.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "cmd/pellmor/shell/args.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/pairing/pending.h"

namespace pellmor::cmd {

// bus pair [--home] [--label] [--base-url] [--force] [--cli | --resume].
// Callable with only --home (bus install runs it that way).
base::Error RunBusPair(const Args& args);

// The pairing box: the origin, the approval link and the user code (never
// the device code).
void RenderPairingPrompt(std::FILE* out, std::string_view baseURL, std::string_view userCode,
                         std::string_view verificationURIComplete);
// The trimmed PELLMOR_IO_CLI_LAUNCHER when set, else the invocation name.
std::string BusPairLauncher(std::string_view invocationName);
// What --cli prints, and the one command in it.
void RenderBusPairCLI(std::FILE* out, std::string_view launcher, const pellmorbus::Paths& paths,
                      const pellmorbus::busPairPending& pending);
std::string BusPairResumeCommand(std::string_view launcher, std::string_view home, std::string_view baseURL,
                                 std::string_view startedAt);
std::string BusPairInstallerRerunCommand(std::string_view installerURL, std::string_view assignments,
                                         std::string_view installerArgs);
std::string BusPairInstallURL(std::string_view baseURL);

}  // namespace pellmor::cmd
