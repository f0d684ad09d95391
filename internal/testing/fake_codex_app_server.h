// A fake of Codex's shared app-server, for tests of the code that talks to
// Codex threads: a WebSocket server (Boost.Beast) on a Codex home's control
// socket that answers JSON-RPC "initialize", "initialized", "thread/read"
// and "turn/start" from threads it keeps in memory. It is an independent
// peer written from the protocol, never our client turned around; clients
// reach it through the fake `codex app-server proxy --sock` program
// (tools/fake_codex.cpp), as they would reach the real one.
//
//   FakeCodexAppServer codex;
//   ASSERT_FALSE(codex.Start(codexHome));       // <home>/app-server-control/app-server-control.sock
//   codex.AddThread({.ID = "0190...", .Statuses = {"idle"}});
//   codex.ScriptTurnStart({.Error = FakeCodexRPCError{-32602, "input exceeds the limit"}});
//   ... run the code under test; codex.Methods() lists what it sent ...
//
// Scripts apply to the next call of their method, one script per call, in
// the order given; a call without a script gets the default answer. One I/O
// thread serves every connection; it never waits for the test thread (state
// sits behind a mutex held only briefly). Every member may be called from
// any thread while the server runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace pellmorbus::testing {

struct FakeCodexItem {
  std::string Type = "userMessage";
  std::string ID;
  std::string ClientID;  // "" leaves "clientId" out
};

struct FakeCodexTurn {
  std::string ID;
  std::string Status = "completed";
  std::vector<FakeCodexItem> Items;
};

struct FakeCodexThread {
  std::string ID;  // a UUID
  std::string Source = "cli";
  bool Ephemeral = false;
  std::optional<std::string> ParentThreadID;  // null when absent
  std::string Path;
  std::string CWD = "/work";
  std::string CLIVersion = "0.0.0-fake";
  // The status type of the first read, the second, ...; the last repeats.
  std::vector<std::string> Statuses = {"idle"};
  std::vector<FakeCodexTurn> Turns;
};

struct FakeCodexRPCError {
  int Code = -32603;
  std::string Message = "internal error";
};

// One frame written to the client.
struct FakeCodexFrame {
  enum class Kind { kText, kBinary, kPing, kRaw };
  Kind kind = Kind::kText;
  std::string data;  // the payload; for kRaw the whole frame as bytes

  // A JSON-RPC notification, a request of the server, any text message.
  static FakeCodexFrame Notification(const std::string& method);
  static FakeCodexFrame ServerRequest(const std::string& method, int id);
  static FakeCodexFrame Text(std::string payload);
  static FakeCodexFrame Binary(std::string payload);
  // A ping with a payload of n bytes. Beast sends up to 125; more goes out
  // as a raw frame (a 126-byte ping breaks the protocol on purpose).
  static FakeCodexFrame Ping(size_t n);
  // Bytes written to the connection as they stand, in turn with Beast's own
  // writes (the same I/O thread, never interleaved inside a frame).
  static FakeCodexFrame Raw(std::string bytes);
  // An unmasked frame header with the given first byte (FIN, RSV, opcode)
  // and the payload's length, then the payload: a way to write frames Beast
  // refuses to write (reserved opcodes, RSV bits, oversized control frames).
  static FakeCodexFrame RawFrame(unsigned char first, const std::string& payload);
};

// How one request is answered, for every method.
struct FakeCodexReply {
  std::vector<FakeCodexFrame> Before;  // written before the answer
  size_t Fragments = 1;                // the answer split into this many frames
  bool Silent = false;                 // read the request, never answer it
  bool Drop = false;                   // close the connection once the request is read
  std::optional<FakeCodexRPCError> Error;
  std::optional<std::string> ID;  // the answer's "id" as raw JSON (another id, a string)
};

struct FakeCodexInitializeScript {
  std::optional<std::string> UserAgent;       // "" for a blank one
  std::optional<std::string> PlatformFamily;  // e.g. "windows"
  std::optional<std::string> CodexHome;       // a home elsewhere
  FakeCodexReply Reply;
};

struct FakeCodexThreadReadScript {
  enum class Unknown { kNotFound, kNotLoaded };
  // How an unknown id is answered: -32600 "thread not found: <id>", or the
  // real peer's -32600 "thread not loaded: <id>".
  Unknown unknown = Unknown::kNotFound;
  std::optional<std::string> ThreadID;  // the answer names another thread
  std::optional<std::string> Status;    // the answer's status type, e.g. "sleeping"
  // Every turn's "itemsView" (as newer peers send it); a view other than
  // "full" answers the turn without its items.
  std::optional<std::string> ItemsView;
  FakeCodexReply Reply;
};

struct FakeCodexTurnStartScript {
  std::optional<std::string> TurnID;  // "" or blanks for a blank id
  // Items added to the new turn after its userMessage (a second user message
  // makes the turn hold more than the submission).
  std::vector<FakeCodexItem> ExtraItems;
  // A turn added before the new one (a turn of someone else's, or one that
  // holds the same client id).
  std::optional<FakeCodexTurn> TurnBefore;
  bool RecreateSocket = false;  // the control socket is made anew (new inode) before the answer
  FakeCodexReply Reply;
};

// One message the server received, in order of arrival.
struct FakeCodexReceived {
  std::string Method;  // "" for a message that is not JSON-RPC
  std::string ID;      // the "id" as raw JSON, "" for a notification
  std::string Params;  // "params" as compact JSON, "" when absent
  std::string Text;    // the whole message as received
  bool Binary = false;
};

struct FakeCodexOptions {
  // The real peer's layout: the socket lives in SocketDir (created 0700,
  // the socket 0600) and <home>/app-server-control/app-server-control.sock
  // is a symbolic link to it. Empty: the socket is the control path itself.
  std::string SocketDir;
  std::string UserAgent = "codex_cli_rs/0.0.0-fake (Linux; x86_64) fake";
};

// Agent mode: every accepted turn/start is played by a fake agent on a
// thread of its own (Stop joins it). The agent takes the single-quoted
// words of the turn's instruction itself (never through a shell): it runs
// the pinned helper's `listen codex receive --home <home> <selector>` with
// CODEX_THREAD_ID set to the thread and Env added, then the `messages ack`
// command that the printed follow-up instructions name.
struct FakeCodexAgent {
  std::map<std::string, std::string> Env;
  // Runs first on the agent's thread (a wait for the daemon to record the
  // accepted turn, say).
  std::function<void()> BeforeReceive;
  std::string WorkDir;  // where the commands' output files go
};

struct FakeCodexAgentRun {
  std::string Instruction;
  std::vector<std::string> Receive, Ack;  // the commands run (empty: not run)
  int ReceiveCode = -1, AckCode = -1;
  std::string ReceiveOut, ReceiveErr, AckOut, AckErr;
  std::string Error;  // why the agent stopped early
};

class FakeCodexAppServer {
 public:
  FakeCodexAppServer();
  ~FakeCodexAppServer();  // Stop()
  FakeCodexAppServer(const FakeCodexAppServer&) = delete;
  FakeCodexAppServer& operator=(const FakeCodexAppServer&) = delete;

  // Creates <codexHome>/app-server-control (0700) and listens on its
  // app-server-control.sock.
  base::Error Start(const std::string& codexHome, FakeCodexOptions options = {});
  // Closes every connection and the listener, removes the socket file (and
  // the link of the real peer's layout) and joins the I/O thread.
  void Stop();

  // <codexHome>/app-server-control/app-server-control.sock.
  std::string ControlPath() const;
  // The socket file itself (the link's target in the real peer's layout).
  std::string SocketPath() const;

  void AddThread(FakeCodexThread thread);
  void AddTurn(const std::string& threadID, FakeCodexTurn turn);
  // The thread as it stands; nullopt for an unknown id.
  std::optional<FakeCodexThread> Thread(const std::string& threadID) const;

  void ScriptInitialize(FakeCodexInitializeScript script);
  void ScriptThreadRead(FakeCodexThreadReadScript script);
  // Runs before every thread/read is answered, outside the server's lock (a
  // change the client must find between its samples, say).
  void OnThreadRead(std::function<void()> hook);
  void ScriptTurnStart(FakeCodexTurnStartScript script);
  // New connections are accepted and then left alone: no handshake, no
  // answer (until set back to false, which affects later connections).
  void SetSilent(bool silent);
  // Makes the control socket anew now (a new inode at the same path; the
  // old socket file is kept under <codexHome>/.fake-codex).
  base::Error RecreateSocket();

  // Plays later accepted turns as the agent (none: turns are only recorded).
  void SetAgent(std::optional<FakeCodexAgent> agent);
  std::vector<FakeCodexAgentRun> AgentRuns() const;
  // Waits until n agent runs have finished; false after the bound.
  bool WaitForAgentRuns(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(60)) const;

  std::vector<FakeCodexReceived> Received() const;
  // The methods of Received(), in order.
  std::vector<std::string> Methods() const;
  // Waits until at least n messages have arrived; false after the bound.
  bool WaitForReceived(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
  // Connections accepted so far, and those open now.
  size_t Accepted() const;
  bool WaitForAccepted(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
  size_t OpenConnections() const;
  // Waits until no connection is open; false after the bound.
  bool WaitForNoConnections(std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellmorbus::testing
