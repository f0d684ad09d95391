/*
 * Pins the wire format of the handshake and of sealed frames, and the exact message for each kind
 * of refused frame. The handshake tests compare proofs and encoded lines with literal or
 * recomputed values, so a change to a label, key order or escaping shows up here. The frame test
 * seals one payload, opens it, then changes one input at a time. Fixed nonces are enough because
 * sealing draws its own random nonce.
 */
#include "internal/pellmorbus/protocol/handshake.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/pellmorbus/constants.h"

namespace pellmorbus {
namespace {

const std::string kHandshakeCap = std::string(kCapabilityPrefix) + std::string(30, 'k');
// The letters a and b are hexadecimal digits, so both nonces have the form isLowerHexNonce
// accepts.
const std::string kClientNonce = std::string(32, 'a');
const std::string kServerNonce = std::string(32, 'b');

TEST(HandshakeTest, ProofIsDeterministicAndKeyed) {
  std::string p = detail::handshakeProof(kHandshakeCap, kClientNonce);
  EXPECT_EQ(p.size(), 64u);
  EXPECT_EQ(p, detail::handshakeProof(kHandshakeCap, kClientNonce));
  EXPECT_NE(p, detail::handshakeProof(kHandshakeCap + "x", kClientNonce));
  EXPECT_NE(p, detail::handshakeProof(kHandshakeCap, std::string(32, 'c')));
  std::string message(kHandshakeProofLabel);
  // Recomputing the HMAC by hand fixes the order, label first and then nonce, which a peer has to
  // match.
  EXPECT_EQ(p, base::HexEncode(base::HMACSHA256(kHandshakeCap, message + kClientNonce)));

  auto nonce = detail::generateHandshakeNonce();
  ASSERT_TRUE(nonce.has_value());
  EXPECT_TRUE(detail::isLowerHexNonce(*nonce));
  EXPECT_NE(*nonce, detail::generateHandshakeNonce().value());
}

TEST(HandshakeTest, IsHandshakeLine) {
  struct Case {
    const char* line;
    bool handshake;
  } cases[] = {
      {R"({"hs_nonce":"abc"})", true},
      {R"({"hs_nonce":"abc","op":""})", true},
      {R"({"hs_nonce":"abc","op":null})", true},
      {R"({"hs_nonce":"abc","op":"health"})", false},
      {R"({"hs_nonce":""})", false},
      {R"({"hs_nonce":5})", false},
      {R"({"id":"req_a","op":"health"})", false},
      {R"({"hs\u005fnonce":"abc"})", true},  // the key written with an escape is the same key
      {R"({"id":"req_a","op":"health","params":{"text":"\u00e9"}})", false},
      {"[]", false},
      {"nope", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::isHandshakeLine(c.line).has_value(), c.handshake) << c.line;
  }
  auto hs = detail::isHandshakeLine(
      R"({"hs_nonce":"n1","auth":{"mode":"session","capability":"","profile":"a.b","session_id":"s"}})");
  ASSERT_TRUE(hs.has_value());
  EXPECT_EQ(hs->HSNonce, "n1");
  ASSERT_TRUE(hs->Auth.has_value());
  EXPECT_EQ(hs->Auth->Mode, "session");
  EXPECT_TRUE(hs->Auth->Capability.empty());
  EXPECT_EQ(hs->Auth->SessionID.value(), "s");

  detail::handshakeRequest req{"n2", SocketAuth{.Mode = "owner", .Capability = ""}};
  // The empty capability is still written, while optional fields that are unset, such as the
  // session id, are left out.
  EXPECT_EQ(detail::encodeHandshakeRequest(req), R"({"hs_nonce":"n2","auth":{"mode":"owner","capability":""}})");
  // The quote and the line feed must come out escaped, or the request would no longer be a single
  // line.
  EXPECT_EQ(detail::encodeHandshakeRequest({"n\"3\n", std::nullopt}), R"({"hs_nonce":"n\"3\n"})");
  EXPECT_EQ(detail::encodeHandshakeRequest({"", SocketAuth{.Mode = "session", .Capability = "", .SessionID = "<s>"}}),
            R"({"hs_nonce":"","auth":{"mode":"session","capability":"","session_id":"\u003cs\u003e"}})");
}

TEST(SealedFrameTest, RoundTripAndRefusals) {
  auto frame = SealBoundTCPFrame(kHandshakeCap, kClientNonce, kServerNonce, kBoundTCPDirectionRequest, "payload");
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(frame->starts_with("{\"sealed\":\""));
  EXPECT_EQ(frame->find('='), std::string::npos);
  // The added line feed shows that a line can be opened just as it was read, since JSON allows
  // trailing white space.
  EXPECT_EQ(OpenBoundTCPFrame(kHandshakeCap, kClientNonce, kServerNonce, kBoundTCPDirectionRequest, *frame + "\n").value(),
            "payload");
  // Each seal draws its own nonce.
  EXPECT_NE(*frame, SealBoundTCPFrame(kHandshakeCap, kClientNonce, kServerNonce, kBoundTCPDirectionRequest, "payload").value());

  // The defaults match the values used for sealing, so each call below changes only what it names
  // and the message points to that one cause.
  auto open = [&](const std::string& line, std::string_view direction = kBoundTCPDirectionRequest,
                  const std::string& cap = kHandshakeCap, const std::string& server = kServerNonce) {
    auto r = OpenBoundTCPFrame(cap, kClientNonce, server, direction, line);
    return r ? std::string("ok") : r.error().Message();
  };
  const std::string failed = "bound TCP authentication failed";
  EXPECT_EQ(open(*frame, kBoundTCPDirectionResponse), failed);
  EXPECT_EQ(open(*frame, kBoundTCPDirectionRequest, kHandshakeCap + "x"), failed);
  EXPECT_EQ(open(*frame, kBoundTCPDirectionRequest, kHandshakeCap, std::string(32, 'c')), failed);

  // The opening {"sealed":" takes 11 characters and the closing "} takes 2, so the base64 text is
  // the frame's size less 13.
  std::string sealed = frame->substr(11, frame->size() - 13);
  std::string raw = base::Base64RawURLDecode(sealed).value();
  // The last byte belongs to the tag; flipping a single bit of it must be enough for a refusal.
  raw[raw.size() - 1] ^= 1;
  EXPECT_EQ(open("{\"sealed\":\"" + base::Base64RawURLEncode(raw) + "\"}"), failed);

  // One byte short of the 28 that nonce and tag need.
  EXPECT_EQ(open("{\"sealed\":\"" + base::Base64RawURLEncode(std::string(27, 'x')) + "\"}"),
            "bound TCP ciphertext is too short");
  // 40 bytes leave a remainder of 1 when divided by 3, so the padded encoding ends in "==", which
  // the unpadded decoder must refuse.
  EXPECT_EQ(open("{\"sealed\":\"" + base::Base64URLEncode(std::string(40, 'x')) + "\"}"),
            "invalid bound TCP ciphertext");  // padded
  // The characters + and / belong to the standard base64 alphabet, not to the URL one.
  EXPECT_EQ(open(R"({"sealed":"a+b/"})"), "invalid bound TCP ciphertext");
  EXPECT_EQ(open(R"({"sealed":""})"), "invalid bound TCP frame");
  EXPECT_EQ(open(R"({"sealed":5})"), "invalid bound TCP frame");
  EXPECT_EQ(open("[]"), "invalid bound TCP frame");
  EXPECT_EQ(open("{}"), "invalid bound TCP frame");
}

}  // namespace
}  // namespace pellmorbus
