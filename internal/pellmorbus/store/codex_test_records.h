// An active Codex listen binding and an attempt on it, for tests that write
// native Codex rows into a store of their own.
#pragma once

#include <string>

#include "internal/pellmorbus/store/codex_records.h"
#include "internal/pellmorbus/store/store_test_fixture.h"

namespace pellmorbus::testing {

// Tests reuse this as the default thread, so two bindings built without a thread of their own
// clash on it.
inline constexpr const char* kCodexTestThread = "0190b6f8-7c1d-7a2e-9f00-00000000000a";
inline constexpr const char* kCodexTestGeneration = "gen_1111111111111111";

// Every column filled, the socket's device and inode above 2^63.
inline CodexListenBinding CodexTestBinding(std::string id = "sess_a", std::string profile = "acme.alpha",
                                           std::string thread = kCodexTestThread,
                                           std::string generation = kCodexTestGeneration) {
  CodexListenBinding b;
  b.BindingID = std::move(id);
  b.Profile = std::move(profile);
  b.Origin = "https://app.pellmor.example";
  b.CredentialRef = "/h/profiles/acme.alpha.json";
  b.CredentialFingerprint = "sha256:abc";
  b.PellmorHome = "/h";
  b.PellmorPath = "/usr/local/bin/pellmor";
  b.HelperGeneration = "gen_aaaaaaaaaaaaaaaaaaaaaaaa";
  b.CodexHome = "/u/.codex";
  b.CodexPath = "/u/.codex/packages/standalone/current/codex";
  b.CodexGeneration = "gen_bbbbbbbbbbbbbbbbbbbbbbbb";
  // Filled by position, so the values must follow the member order of CodexEndpointSnapshot. The
  // device is 2^64 - 2 and the inode 2^63 + 9; read as signed 64-bit numbers both would be
  // negative. The last value has to equal CodexHome above for a stored binding to compare equal
  // when read back.
  b.Endpoint = {"/u/.codex/app-server-control/app-server-control.sock", 1000, (1u << 24) | 0600u,
                ~0ull - 1, (1ull << 63) + 9, "codex_cli_rs/0.1", "/u/.codex"};
  b.ThreadID = std::move(thread);
  b.Generation = std::move(generation);
  b.State = "active";
  b.NotificationCutoffAt = At(0);
  b.NotificationCutoffID = "ncur_0123456789abcdef01234567";
  b.NotificationCutoffRowID = 0;
  // Creation and update times differ so that a test can tell which of them a stored time came
  // from.
  b.CreatedAt = At(1);
  b.UpdatedAt = At(2);
  return b;
}

// A pre_accept attempt that carries the binding's delivery number.
inline CodexListenAttempt CodexTestAttempt(const CodexListenBinding& b, std::string id = "op_1",
                                           std::string message = "msg_1") {
  CodexListenAttempt a;
  // Copied, not moved, because the ids below are built from it: op_1 gives op_xop_1, cum_op_1 and
  // hash_op_1.
  a.AttemptID = id;
  a.BindingID = b.BindingID;
  a.BindingGeneration = b.Generation;
  // Taken when the attempt is built, so set the binding's number first; a later change to the
  // binding does not reach the attempt.
  a.DeliveryAttempt = b.DeliveryAttempt;
  a.MessageID = std::move(message);
  // Fixed, like the claim id, so two attempts built here share both unless the test changes them.
  a.NotificationID = "ntf_1";
  a.ClaimID = "clm_1";
  a.OperationID = "op_x" + id;
  a.ClientUserMessageID = "cum_" + id;
  a.SelectorHash = "hash_" + id;
  a.Phase = "pre_accept";
  a.CreatedAt = At(10);
  a.UpdatedAt = At(10);
  return a;
}

}  // namespace pellmorbus::testing
