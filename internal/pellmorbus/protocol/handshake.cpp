/*
 * Builds and parses the lines of the TCP handshake and seals and opens the frames that may follow
 * it. The proof and the frame key are both HMACs keyed by the capability, so the two ends agree on
 * them without sending it. A server can pass each first line to isHandshakeLine and treat nullopt
 * as an ordinary request. Sealing needs both nonces, so it can start only after the response has
 * been decoded. No state is kept between calls: each seal or open derives the cipher again from
 * the capability and nonces passed in.
 */
#include "internal/pellmorbus/protocol/handshake.h"

#include <nlohmann/json.hpp>

#include <span>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/json_text_writer.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

using nlohmann::json;

namespace detail {

base::Result<std::string> generateHandshakeNonce() {
  uint8_t buf[16];
  BASE_RETURN_IF_ERROR(RandomRead(std::span<uint8_t>(buf)));
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(buf), sizeof(buf)));
}

std::string handshakeProof(std::string_view capability, std::string_view client_nonce) {
  // The proof travels over the wire while the HMAC in boundTCPAEAD, under the same capability, is
  // a key, so each message starts with a label of its own.
  std::string message(kHandshakeProofLabel);
  message.append(client_nonce);
  return base::HexEncode(base::HMACSHA256(capability, message));
}

std::string encodeHandshakeRequest(const handshakeRequest& req) {
  std::string out;
  base::JSONTextWriter w(out);
  w.BeginObject().Key("hs_nonce").String(req.HSNonce);
  // Auth is written as it stands, so the caller must have emptied the capability. An unset Auth
  // leaves the key out instead of writing null; isHandshakeLine reads both the same way.
  if (req.Auth) w.Key("auth").Raw(EncodeSocketAuth(*req.Auth));
  w.EndObject();
  return out;
}

base::Result<handshakeResponse> decodeHandshakeResponse(std::string_view line) {
  BASE_ASSIGN_OR_RETURN(json v, base::ParseJSON(line));
  if (!v.is_object()) {
    return std::unexpected(base::Errorf("json: cannot unmarshal %s into handshake response", base::JSONKind(v)));
  }
  handshakeResponse resp;
  // A missing or null key leaves the field empty without an error. Decoding therefore proves
  // nothing about the server: the caller still has to compare HSProof with its own handshakeProof.
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(v, "hs_proof", resp.HSProof));
  BASE_RETURN_IF_ERROR(base::JSONDecodeString(v, "hs_server_nonce", resp.HSServerNonce));
  return resp;
}

std::optional<handshakeRequest> isHandshakeLine(std::string_view line) {
  // Every request line is asked this first. A line names the key "hs_nonce"
  // only with that text in it or with a \u escape (the only escape that
  // gives a letter or "_"), so a line with neither is not parsed twice.
  if (line.find("hs_nonce") == std::string_view::npos && line.find("\\u") == std::string_view::npos) {
    return std::nullopt;
  }
  auto v = base::ParseJSON(line);
  if (!v || !v->is_object()) return std::nullopt;
  std::string nonce, op;
  if (base::JSONDecodeString(*v, "hs_nonce", nonce) || nonce.empty()) return std::nullopt;
  // A line that carries an op is a request even if it also has hs_nonce, so
  // {"hs_nonce":"abc","op":"health"} is not taken for a handshake.
  if (base::JSONDecodeString(*v, "op", op) || !op.empty()) return std::nullopt;
  handshakeRequest req;
  req.HSNonce = std::move(nonce);
  if (const json* auth = base::JSONMember(*v, "auth"); auth && !auth->is_null()) {
    auto decoded = DecodeSocketAuth(*auth);
    // A malformed auth disqualifies the whole line; it is not accepted as a handshake without
    // auth.
    if (!decoded) return std::nullopt;
    req.Auth = std::move(*decoded);
  }
  return req;
}

base::Error writeHandshakeResponse(base::Conn& conn, std::string_view proof, std::string_view server_nonce) {
  std::string out = "{\"hs_proof\":";
  base::AppendJSONString(out, proof);
  // With the key left out, decodeHandshakeResponse gives back an empty HSServerNonce.
  if (!server_nonce.empty()) {
    out += ",\"hs_server_nonce\":";
    base::AppendJSONString(out, server_nonce);
  }
  out += '}';
  return writeLineWithDeadline(conn, std::move(out));
}

base::Result<base::AESGCM> boundTCPAEAD(std::string_view capability, std::string_view client_nonce,
                                        std::string_view server_nonce) {
  std::string message(kBoundTCPKeyLabel);
  message.append(client_nonce);
  message += ':';
  message.append(server_nonce);
  // HMAC-SHA256 yields 32 raw bytes, just the length of an AES-256 key, so the result is used
  // whole and not hex-encoded as the proof is.
  std::string key = base::HMACSHA256(capability, message);
  auto aead = base::AESGCM::New(key);
  std::fill(key.begin(), key.end(), '\0');
  return aead;
}

// The shape generateHandshakeNonce produces. isHandshakeLine does not ask for it: "abc" passes
// there and fails here.
bool isLowerHexNonce(std::string_view nonce) {
  if (nonce.size() != 32) return false;
  for (char c : nonce) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {

// Both directions share one key, so the direction is authenticated here; without it a request
// frame could be passed back as a response. Sealer and opener must build this text byte for byte
// alike.
std::string AdditionalData(std::string_view direction, std::string_view client_nonce, std::string_view server_nonce) {
  std::string aad(kBoundTCPAADLabel);
  aad.append(direction);
  aad += ':';
  aad.append(client_nonce);
  aad += ':';
  aad.append(server_nonce);
  return aad;
}

}  // namespace
}  // namespace detail

base::Result<std::string> SealBoundTCPFrame(std::string_view capability, std::string_view client_nonce,
                                            std::string_view server_nonce, std::string_view direction,
                                            std::string_view payload) {
  BASE_ASSIGN_OR_RETURN(base::AESGCM aead, detail::boundTCPAEAD(capability, client_nonce, server_nonce));
  std::string nonce(base::AESGCM::kNonceSize, '\0');
  // The key stays the same for a given pair of handshake nonces, and AES-GCM loses its protection
  // if a nonce repeats under one key, so each frame draws a new one.
  BASE_RETURN_IF_ERROR(RandomRead(std::span<uint8_t>(reinterpret_cast<uint8_t*>(nonce.data()), nonce.size())));
  BASE_ASSIGN_OR_RETURN(std::string sealed,
                        aead.Seal(nonce, payload, detail::AdditionalData(direction, client_nonce, server_nonce)));
  std::string out = "{\"sealed\":\"";
  // The nonce goes in front in the clear because the opener needs it to decrypt. The base64url
  // alphabet has nothing that JSON must escape, so the text is joined directly.
  out += base::Base64RawURLEncode(nonce + sealed);
  out += "\"}";
  return out;
}

base::Result<std::string> OpenBoundTCPFrame(std::string_view capability, std::string_view client_nonce,
                                            std::string_view server_nonce, std::string_view direction,
                                            std::string_view line) {
  std::string sealed;
  auto v = base::ParseJSON(line);
  if (!v || !v->is_object() || base::JSONDecodeString(*v, "sealed", sealed) || sealed.empty()) {
    return std::unexpected(base::Error::New("invalid bound TCP frame"));
  }
  auto raw = base::Base64RawURLDecode(sealed);
  if (!raw) return std::unexpected(base::Error::New("invalid bound TCP ciphertext"));
  BASE_ASSIGN_OR_RETURN(base::AESGCM aead, detail::boundTCPAEAD(capability, client_nonce, server_nonce));
  // The least length is 12 + 16 = 28 bytes, which is an empty payload; 27 is refused. The check
  // must precede the split below, as substr throws when the offset lies beyond the end.
  if (raw->size() < base::AESGCM::kNonceSize + base::AESGCM::kTagSize) {
    return std::unexpected(base::Error::New("bound TCP ciphertext is too short"));
  }
  std::string_view all(*raw);
  auto opened = aead.Open(all.substr(0, base::AESGCM::kNonceSize), all.substr(base::AESGCM::kNonceSize),
                          detail::AdditionalData(direction, client_nonce, server_nonce));
  // A wrong capability, nonce or direction and an altered byte all end in this one message.
  if (!opened) return std::unexpected(base::Error::New("bound TCP authentication failed"));
  return opened;
}

}  // namespace pellmorbus
