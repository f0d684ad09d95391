// The live events socket of the fake service's library-sync half:
// GET /auth/library-sync/events?v=1[&cursor=c] on the service's port,
// served by Beast's WebSocket server (unmasked client frames are refused).
//
//   FakeLiveSync& live = (*svc)->LiveSync();
//   live.UpdateDocument("plan", "# Plan\n\nnew\n");  // a new revision and its event
//   live.WaitForTexts(2);                             // the client's keep-alives
//
// The upgrade request must carry exactly Host, Upgrade, Connection,
// Sec-WebSocket-Version, Sec-WebSocket-Key, Authorization and User-Agent
// ("pellmor-sync/live"), and v=1: an Origin or a sub-protocol gets 403,
// any other extra or missing header 400, an unknown key 401, a revoked one
// 403. Every event the fake emits gets the next cursor ("c00000001", ...,
// rising in byte order) and is kept: a socket opened with ?cursor=c first
// receives every kept event after c. The client's {"type":"ping"} is
// answered with {"type":"pong"} unless pongs are withheld.
//
// Every member is safe to call from any thread; all take the service's mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/fake_service.h"

namespace pellmorbus::testing {

class FakeLibrary;

class FakeLiveSync {
 public:
  FakeLiveSync(std::mutex& mu, FakeLibrary& library);
  ~FakeLiveSync();
  FakeLiveSync(const FakeLiveSync&) = delete;
  FakeLiveSync& operator=(const FakeLiveSync&) = delete;

  // ---- behaviour ----
  void WithholdPongs(bool withhold);

  // ---- events (kept, and sent to every open socket; each returns the
  // cursor it was given) ----
  // A JSON object without "cursor"; the fake adds it.
  std::string Emit(std::string_view eventJSON);
  // document_projection_changed for the document's current revision and hash.
  std::string EmitChange(std::string_view slug);
  // A new revision of the document and its event; "" for an unknown slug.
  std::string UpdateDocument(std::string_view slug, std::string markdown);
  // The cursor the next event gets.
  std::string NextCursor() const;

  // ---- scripted frames, to every open socket, not kept ----
  // A final frame; masked with a fixed key when asked; lengths above 65,535
  // take the 8-byte form.
  void SendFrame(uint8_t opcode, std::string_view payload, bool masked = false);
  void SendRaw(std::string bytes);
  // A close frame with the code.
  void CloseSockets(int code = 1000);
  // Closes the sockets' connections without a close frame.
  void DropSockets();

  // ---- what the clients did ----
  int Connections() const;                     // sockets accepted
  std::vector<FakeHTTPRequest> Upgrades() const;  // every upgrade request, refused ones too
  std::vector<std::string> Texts() const;      // text frames the clients sent, in order
  std::vector<std::string> Pongs() const;      // payloads of their pong control frames
  // Wait (bounded: only a hang fails) for the counts to reach n.
  bool WaitForConnections(int n) const;
  bool WaitForTexts(size_t n) const;
  bool WaitForPongs(size_t n) const;
  // Until no socket is open.
  bool WaitForNoSockets() const;

  struct State;
  struct Access;

 private:
  std::mutex& mu_;
  FakeLibrary& library_;
  std::unique_ptr<State> state_;
};

}  // namespace pellmorbus::testing
