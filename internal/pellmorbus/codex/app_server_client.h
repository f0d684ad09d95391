// The daemon's way into Codex threads: each call starts the pinned Codex
// executable as `codex app-server proxy --sock <control socket>`, speaks the
// client side of WebSocket over the child's standard input and output and
// exchanges JSON-RPC ("initialize", "initialized", "thread/read",
// "turn/start") inside text frames, then closes the child. A second kind of
// child, `codex app-server daemon version`, reports who owns the shared
// app-server. Nothing survives a call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/store/codex_records.h"

namespace pellmorbus {

// Recognised by identity (base::Is), also when wrapped.
extern const base::Error ErrCodexAppServerUnavailable;     // "codex app-server is unavailable"
extern const base::Error ErrCodexAppServerUnsupported;     // "codex app-server does not support native listen"
extern const base::Error ErrCodexAppServerEndpointChanged;  // "codex app-server endpoint changed"
extern const base::Error ErrCodexExecutableGenerationChanged;  // "codex executable generation changed"
extern const base::Error ErrCodexThreadUnavailable;        // "codex thread is unavailable"
extern const base::Error ErrCodexThreadSystemError;        // "codex thread reported systemError"
extern const base::Error ErrCodexThreadIneligible;         // "codex thread is not eligible for native listen"

struct CodexTurnItemSnapshot {
  std::string Type;
  std::string ID;
  std::string ClientID;
  bool operator==(const CodexTurnItemSnapshot&) const = default;
};

struct CodexTurnSnapshot {
  std::string ID;
  std::string Status;
  std::vector<CodexTurnItemSnapshot> Items;
  // How much of the turn's items the answer holds: "full", "summary" or
  // "notLoaded"; empty when the peer did not say (older peers always send
  // every item).
  std::string ItemsView;
  bool operator==(const CodexTurnSnapshot&) const = default;

  // Whether Items are all of the turn's items.
  bool ItemsComplete() const { return ItemsView.empty() || ItemsView == "full"; }
};

// "notLoaded", "idle", "active" or "systemError".
using CodexThreadStatus = std::string;

struct CodexThreadSnapshot {
  std::string ID;
  std::string Source;
  CodexThreadStatus Status;
  bool Ephemeral = false;
  std::string Path;
  std::optional<std::string> ParentThreadID;
  std::string CWD;
  std::string CLIVersion;
  std::vector<CodexTurnSnapshot> Turns;

  // The first turn holding a "userMessage" item with the client id; "" for
  // an empty id or no such turn.
  std::string ContainingTurnForClientID(std::string_view client_id) const;
  // The (first) turn of that id holds exactly one item, a "userMessage"
  // with the client id; false when either id is empty.
  bool TurnContainsOnlyUserMessage(std::string_view turn_id, std::string_view client_id) const;
  // Every turn's items are in the answer (no summary or unloaded view), so
  // the two answers above are final; otherwise they are not known yet.
  bool AllTurnItemsComplete() const;
  bool operator==(const CodexThreadSnapshot&) const = default;
};

struct CodexDaemonLifecycleSnapshot {
  std::string Status;
  std::string Backend;
  std::string SocketPath;
};

struct CodexStartTurnRequest {
  std::string CodexHome;
  std::string CodexPath;
  std::string CodexGeneration;
  CodexEndpointSnapshot ExpectedEndpoint;
  std::string ThreadID;
  std::string ExpectedSource;  // "" accepts any source
  std::string Instruction;
  std::string ClientUserMessageID;
  std::chrono::nanoseconds IdleSampleGap{0};  // <= 0: 250 ms
  std::function<base::Error()> BeforeSubmit;
};

struct CodexTurnStartResult {
  bool Accepted = false;
  bool Busy = false;
  std::string SubmissionTurnID;
  bool EndpointChanged = false;
  CodexEndpointSnapshot Endpoint;
};

// What every error of StartTurnWhenSampledIdle carries (base::As finds it);
// the error's text is the cause's, and the cause is matchable through it.
struct CodexTurnStartError {
  bool MayHaveWritten = false;
  bool Rejected = false;
};

class StockCodexAppServerClient {
 public:
  virtual ~StockCodexAppServerClient() = default;
  virtual base::Result<CodexDaemonLifecycleSnapshot> ProbeDaemonLifecycleAtGeneration(
      const base::Context& ctx, const std::string& codex_home, const std::string& codex_path,
      const std::string& generation) = 0;
  virtual base::Result<CodexEndpointSnapshot> ProbeEndpoint(const base::Context& ctx, const std::string& codex_home,
                                                            const std::string& codex_path) = 0;
  // The endpoint (when the connection opened) and the thread, or the error.
  struct ThreadRead {
    CodexEndpointSnapshot Endpoint;
    CodexThreadSnapshot Thread;
    base::Error Err;
  };
  virtual ThreadRead ReadThread(const base::Context& ctx, const std::string& codex_home,
                                const std::string& codex_path, const std::string& thread_id, bool include_turns) = 0;
  // The result, and an error that carries CodexTurnStartError.
  virtual std::pair<CodexTurnStartResult, base::Error> StartTurnWhenSampledIdle(const base::Context& ctx,
                                                                               const CodexStartTurnRequest& req) = 0;
};

class generationPinnedCodexAppServerClient {
 public:
  virtual ~generationPinnedCodexAppServerClient() = default;
  virtual base::Result<CodexEndpointSnapshot> ProbeEndpointAtGeneration(const base::Context& ctx,
                                                                        const std::string& codex_home,
                                                                        const std::string& codex_path,
                                                                        const std::string& generation) = 0;
  virtual StockCodexAppServerClient::ThreadRead ReadThreadAtGeneration(const base::Context& ctx,
                                                                       const std::string& codex_home,
                                                                       const std::string& codex_path,
                                                                       const std::string& generation,
                                                                       const std::string& thread_id,
                                                                       bool include_turns) = 0;
};

class ExecCodexAppServerClient : public StockCodexAppServerClient, public generationPinnedCodexAppServerClient {
 public:
  std::string Version;         // sent in "initialize" ("dev" when blank)
  std::string GenerationRoot;  // "" lets pinning use the Codex home's own directory
  // Replaces the control-socket file snapshot when set (tests).
  std::function<base::Result<CodexEndpointSnapshot>(const std::string& codex_home)> endpointSnapshot;

  base::Result<CodexDaemonLifecycleSnapshot> ProbeDaemonLifecycleAtGeneration(const base::Context& ctx,
                                                                              const std::string& codex_home,
                                                                              const std::string& codex_path,
                                                                              const std::string& generation) override;
  base::Result<CodexEndpointSnapshot> ProbeEndpoint(const base::Context& ctx, const std::string& codex_home,
                                                    const std::string& codex_path) override;
  ThreadRead ReadThread(const base::Context& ctx, const std::string& codex_home, const std::string& codex_path,
                        const std::string& thread_id, bool include_turns) override;
  std::pair<CodexTurnStartResult, base::Error> StartTurnWhenSampledIdle(const base::Context& ctx,
                                                                       const CodexStartTurnRequest& req) override;
  base::Result<CodexEndpointSnapshot> ProbeEndpointAtGeneration(const base::Context& ctx,
                                                                const std::string& codex_home,
                                                                const std::string& codex_path,
                                                                const std::string& generation) override;
  ThreadRead ReadThreadAtGeneration(const base::Context& ctx, const std::string& codex_home,
                                    const std::string& codex_path, const std::string& generation,
                                    const std::string& thread_id, bool include_turns) override;
};

// The thread read the daemon's paths use: through the pinned interface when
// the client offers it and the generation is not blank, else "generation-
// pinned Codex proxy is unavailable" (no child started).
StockCodexAppServerClient::ThreadRead readCodexThreadAtGeneration(const base::Context& ctx,
                                                                  StockCodexAppServerClient* client,
                                                                  const std::string& codex_home,
                                                                  const std::string& codex_path,
                                                                  const std::string& generation,
                                                                  const std::string& thread_id, bool include_turns);

}  // namespace pellmorbus
