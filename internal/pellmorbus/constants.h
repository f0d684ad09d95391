// Literal values the bus chooses for itself, kept together so tests and the
// code read one source. Built-in service origins live on reserved `.example`
// hosts.
#pragma once

#include <chrono>
#include <string_view>

namespace pellmorbus {

// Token prefixes (fixed widths, lower-case, ending in an underscore).
inline constexpr std::string_view kCapabilityPrefix = "pcp_";     // owner and session capabilities
inline constexpr std::string_view kAgentSecretPrefix = "as_";     // agent secrets the service issues
inline constexpr std::string_view kKeyTokenPrefix = "pkt_";       // key tokens the service issues
inline constexpr std::string_view kWakeSelectorPrefix = "vqe1_";  // native Codex wake selectors
// The client user message id a native Codex turn is started with.
inline constexpr std::string_view kClientUserMessageIDPrefix = "vqe-cum1-";

// Pairing identifiers the service issues. A device code is the prefix, 36
// characters of [0-9a-f-], "_" and 36 more; a daemon token is the prefix,
// the account id, "_", the daemon id, "_" and 32 to 128 of [0-9a-f-].
inline constexpr std::string_view kDeviceCodePrefix = "pdc_";   // four characters
inline constexpr std::string_view kDaemonTokenPrefix = "pdt_";  // four characters
inline constexpr std::string_view kAccountIDPrefix = "ag_";     // then 6 to 64 lower-case hex digits
inline constexpr std::string_view kDaemonIDPrefix = "ld_";      // then 32 to 64 lower-case hex digits
// The alphabet of the short user codes a person types (8 characters).
inline constexpr std::string_view kUserCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
static_assert(kDeviceCodePrefix.size() == 4 && kDaemonTokenPrefix.size() == 4);

// Built-in service origins.
inline constexpr std::string_view kProductionOrigin = "https://pellmor.example";
inline constexpr std::string_view kStagingOrigin = "https://staging.pellmor.example";
// Development domains to which an ephemeral agent credential may be sent
// over https (the domain itself and any subdomain), besides the production
// host and its www alias; the staging origin's domain is one of them.
inline constexpr std::string_view kEphemeralDevelopmentDomains[] = {"staging.pellmor.example", "dev.pellmor.example"};

// Labels of the TCP handshake and sealed frames: fixed ASCII strings shared
// by every client, daemon and proxy.
inline constexpr std::string_view kHandshakeProofLabel = "pellmor-tcp-handshake-v1:";      // 25, ends in ':'
inline constexpr std::string_view kBoundTCPKeyLabel = "pellmor-bound-tcp-key-v1-aead";    // 29
inline constexpr std::string_view kBoundTCPAADLabel = "pellmor-bound-tcp-aad-v1:";        // 25, ends in ':'
static_assert(kHandshakeProofLabel.size() == 25 && kHandshakeProofLabel.back() == ':');
static_assert(kBoundTCPKeyLabel.size() == 29);
static_assert(kBoundTCPAADLabel.size() == 25 && kBoundTCPAADLabel.back() == ':');

// Hosts on which whole-library write through local sync stays off for agents
// unless the local sync version 2 switch turns it on: the production host and
// its www alias, the agent-team site and its www alias, and the pre-release
// host.
inline constexpr std::string_view kLocalSyncDefaultOffHosts[] = {
    "pellmor.example", "www.pellmor.example", "ferlins.example", "www.ferlins.example",
    "preview.pellmor.example",
};

}  // namespace pellmorbus

namespace pellmorbus {

// Where the zelk install script is published (the missing-zelk message
// pipes it into sh), and the Homebrew project's site in the macOS tmux hint.
inline constexpr std::string_view kZelkInstallScriptURL = "https://zelk.example/install.sh";
inline constexpr std::string_view kHomebrewSiteURL = "https://brew.sh";

}  // namespace pellmorbus

namespace pellmorbus {

// How a person installs the coding CLIs that sessions run, as the doctor's
// advice and a managed session's refusal of a missing runtime program name
// it: each maker's npm package, installed globally.
inline constexpr std::string_view kClaudeCodeInstallCommand = "npm install -g @anthropic-ai/claude-code";
inline constexpr std::string_view kCodexInstallCommand = "npm install -g @openai/codex";

// After a daemon start, how long an earlier daemon's nudge of a message, and
// a claim that a live session holds unsettled, are left to the agent before
// the new daemon announces them again: an agent whose command met the
// daemon down and tries again comes back within it; one that gave up is
// nudged once it has passed.
inline constexpr std::chrono::seconds kRestartAnnounceGrace{5};

}  // namespace pellmorbus
