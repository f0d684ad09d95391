// The TCP handshake and request-bound sealed frames.
//
// Over TCP the peer's identity cannot be read from the connection, so before
// a client sends a capability it checks that the server already knows it:
// the client sends a fresh nonce, the server answers with an HMAC of the
// nonce keyed by the capability. With request-bound sealing the server adds
// a nonce of its own, both sides derive an AES-256-GCM key from the
// capability and both nonces, and the request and response travel as sealed
// frames that only a holder of the capability can make or read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/pellmorbus/protocol/records.h"

namespace pellmorbus {

// Directions of sealed frames.
inline constexpr std::string_view kBoundTCPDirectionRequest = "request";
inline constexpr std::string_view kBoundTCPDirectionResponse = "response";

// Seals payload for direction: the JSON of a frame {"sealed": base64url
// without padding of the 12-byte nonce, ciphertext and tag}, without line
// feed.
base::Result<std::string> SealBoundTCPFrame(std::string_view capability, std::string_view client_nonce,
                                            std::string_view server_nonce, std::string_view direction,
                                            std::string_view payload);
// Opens a received frame line for direction.
base::Result<std::string> OpenBoundTCPFrame(std::string_view capability, std::string_view client_nonce,
                                            std::string_view server_nonce, std::string_view direction,
                                            std::string_view line);

namespace detail {

// The client's first line.
struct handshakeRequest {
  std::string HSNonce;
  std::optional<SocketAuth> Auth;  // capability emptied
};

// The server's answer.
struct handshakeResponse {
  std::string HSProof;
  std::string HSServerNonce;  // empty: no sealing offered
};

// 16 random bytes as 32 lower-case hexadecimal characters.
base::Result<std::string> generateHandshakeNonce();
// HMAC-SHA256 keyed by the capability over the proof label and the nonce,
// as 64 lower-case hexadecimal characters.
std::string handshakeProof(std::string_view capability, std::string_view client_nonce);

// The JSON line (without line feed) of a handshake request.
std::string encodeHandshakeRequest(const handshakeRequest& req);
base::Result<handshakeResponse> decodeHandshakeResponse(std::string_view line);

// A first line is a handshake when it decodes with a non-empty hs_nonce and
// an empty or absent op; nullopt for any other line (the request itself).
std::optional<handshakeRequest> isHandshakeLine(std::string_view line);

// Writes the answer line within the write deadline.
base::Error writeHandshakeResponse(base::Conn& conn, std::string_view proof, std::string_view server_nonce);

// The connection's cipher: HMAC-SHA256 keyed by the capability over the key
// label, the client nonce, ":" and the server nonce.
base::Result<base::AESGCM> boundTCPAEAD(std::string_view capability, std::string_view client_nonce,
                                        std::string_view server_nonce);

// True for 32 lower-case hexadecimal characters.
bool isLowerHexNonce(std::string_view nonce);

}  // namespace detail
}  // namespace pellmorbus
