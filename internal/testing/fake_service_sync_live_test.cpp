/*
 * Sends handwritten upgrade requests to a running fake service and compares the status line of
 * each answer. One valid request sets the baseline, and the others each change one thing, so a
 * wrong status points to a single rule.
 */
#include "internal/testing/fake_service_sync_live.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_library.h"
#include "internal/testing/line_exchange.h"

namespace pellmorbus::testing {
namespace {

// The status line the fake answers a raw upgrade request with.
std::string StatusOf(const std::string& address, const std::string& request) {
  // On a failed exchange the error message stands in for the status line, so it shows up in the
  // failed comparison.
  auto line = ExchangeLine("tcp", address, request, 4096);
  return line ? std::string(base::TrimSpace(*line)) : line.error().Message();
}

// The live events socket accepts exactly the client's handshake and
// refuses anything a browser or another client would add.
TEST(FakeLiveSync, UpgradeRequestsAreCheckedExactly) {
  auto svc = FakeService::Start();
  ASSERT_TRUE(svc) << svc.error().Message();
  (*svc)->Library().AddKey("pmls_k", "agt_1", "key_1", "Lib");
  (*svc)->Library().AddKey("pmls_revoked", "agt_1", "key_2", "Lib");
  (*svc)->Library().RevokeKey("pmls_revoked");
  // The exchange and the Host header need the bare address, without the scheme.
  const std::string address = (*svc)->BaseURL().substr(std::string("http://").size());
  // Each extra header must bring its own line ending, because the closing "\r\n" is the blank line
  // that ends the headers.
  auto request = [&](std::string target, std::string bearer, std::string extra) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + address +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nAuthorization: Bearer " + bearer +
           "\r\nUser-Agent: pellmor-sync/live\r\n" + extra + "\r\n";
  };
  const std::string path = "/auth/library-sync/events?v=1";
  struct Case {
    std::string name, request, status;
  } cases[] = {
      {"exact", request(path, "pmls_k", ""), "HTTP/1.1 101 Switching Protocols"},
      {"origin", request(path, "pmls_k", "Origin: https://evil.example\r\n"), "HTTP/1.1 403 Forbidden"},
      {"sub-protocol", request(path, "pmls_k", "Sec-WebSocket-Protocol: chat\r\n"), "HTTP/1.1 403 Forbidden"},
      {"extra header", request(path, "pmls_k", "Accept: */*\r\n"), "HTTP/1.1 400 Bad Request"},
      {"no version", request("/auth/library-sync/events", "pmls_k", ""), "HTTP/1.1 400 Bad Request"},
      {"unknown key", request(path, "pmls_nope", ""), "HTTP/1.1 401 Unauthorized"},
      {"revoked key", request(path, "pmls_revoked", ""), "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusOf(address, c.request), c.status) << c.name;
  // Refused requests are recorded as well, so all seven are expected.
  EXPECT_EQ((*svc)->LiveSync().Upgrades().size(), std::size(cases));
  // The server counts a connection only after sending the 101, so the client can read that answer
  // before the count rises.
  EXPECT_TRUE((*svc)->LiveSync().WaitForConnections(1));
  // The six refused requests must not have counted as connections.
  EXPECT_EQ((*svc)->LiveSync().Connections(), 1);
}

}  // namespace
}  // namespace pellmorbus::testing
