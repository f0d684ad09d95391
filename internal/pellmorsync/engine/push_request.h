// The write-back request: one journalled edit sent as a PATCH of the
// document under the entry's idempotency key, retried within the call on
// answers that may pass (25 ms, then 50 ms), enriched once with its base
// Markdown when the service says the base is stale, and every answer read
// into a success, a write-back error with its class, or an unknown outcome
// (the service may or may not have applied it). It never touches the local
// file or the recoveries; its only write is the journal entry's request
// when the base Markdown is added. Runs under the principal's sync lock.
//
//   pushExecution run = executeSnapshotPush(ctx, slug, base, allowEnrich, pass, entry);
//   entry = run.entry;  // always: the entry as it now stands
//   if (run.err) { if (auto* e = base::As<snapshotPushHTTPError>(run.err)) ... }
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/pellmorsync/engine/projection_writer.h"
#include "internal/pellmorsync/engine/push_journal.h"

namespace pellmorsync::detail {

// How much of an answer is read (one more byte tells that it was longer).
inline constexpr size_t kSnapshotPushResponseMaxBytes = 64u << 20;
inline constexpr int kSnapshotPushMaxSends = 3;

// Classes of a write-back error.
inline constexpr std::string_view kPushDenied = "push_denied";
inline constexpr std::string_view kPushConflict = "push_conflict";
inline constexpr std::string_view kPushDeferred = "push_deferred";
inline constexpr std::string_view kPushRejected = "push_rejected";

// An answer of the service that is not a success, or a failure made to
// look like one (base::As on the error).
struct snapshotPushHTTPError {
  int Status = 0;
  std::string Code;     // trimmed
  std::string Message;  // the first of "error" and "message" not blank
  std::string Markdown;
  std::string CurrentMarkdown;
  int64_t Revision = 0;
  int64_t CurrentRevision = 0;
  std::string Body;
  std::chrono::nanoseconds RetryAfter{0};
};
// "snapshot push failed: HTTP <status> <code, message or body>", the
// status's reason phrase when all three are blank.
std::string snapshotPushHTTPErrorText(const snapshotPushHTTPError& e);
base::Error snapshotPushHTTPErrorOf(snapshotPushHTTPError e);

// A send whose effect on the service cannot be known (base::As on the
// error gives the cause).
struct snapshotPushUnknownError {
  base::Error Cause;
};
base::Error snapshotPushUnknownErrorOf(base::Error cause);

struct snapshotPushSuccess {
  int64_t Revision = 0;
  std::string Markdown;
  std::string AppliedVia;  // "reconcile" or "reseed"
};

base::Result<snapshotPushSuccess> decodeSnapshotPushResponse(std::string_view body);
// Never fails: fields of the wrong type, or a body that is no JSON, stay
// empty.
snapshotPushHTTPError decodeSnapshotPushHTTPError(int status, std::string_view body);
std::chrono::nanoseconds parseRetryAfterHeader(std::string_view value);

// Whether a resend within the call may help: unknown outcomes, and 408,
// 425, 429 and 500 or above.
bool snapshotPushErrorTransient(const base::Error& err);
std::string_view snapshotPushRecoveryBucket(const snapshotPushHTTPError& e);
// Whether the service complained that the key was reused with another body.
bool snapshotPushIdempotencyMismatch(const snapshotPushHTTPError* e);

struct refetchClassification {
  snapshotPushHTTPError err;
  bool retryable = false;
};
refetchClassification classifySnapshotPushRefetchError(const base::Error& err);

// 25 ms << attempt, or the context's error when it ends first.
base::Error waitForSnapshotPushRetry(const base::Context& ctx, int attempt);

// One PATCH of baseURL/docs/<slug> (the slug as it stands). client may be
// null: one with a 60 s timeout is used.
base::Result<snapshotPushSuccess> sendSnapshotPushOnce(const base::Context& ctx, base::HTTPClient* client,
                                                       std::string_view baseURL, std::string_view apiKey,
                                                       std::string_view slug, std::string_view body,
                                                       std::string_view idempotencyKey);

struct pushExecution {
  std::optional<snapshotPushSuccess> success;
  snapshotPushJournalEntry entry;  // as it now stands
  base::Error err;                 // set when there is no success
};
// Up to three sends of the entry's body under its key. baseMarkdown is
// added to the request once after a stale-base answer when allowEnrich is
// set.
pushExecution executeSnapshotPush(const base::Context& ctx, std::string_view slug, std::string_view baseMarkdown,
                                  bool allowEnrich, syncPass& pass, snapshotPushJournalEntry entry);

}  // namespace pellmorsync::detail
