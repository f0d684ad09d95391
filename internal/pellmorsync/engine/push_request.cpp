/*
 * Sends a snapshot push as an HTTP PATCH and sorts the result into a success, an HTTP error with
 * its details, or an unknown outcome. sendSnapshotPushOnce makes a single send;
 * executeSnapshotPush repeats it within a fixed number of sends, and may add the base markdown to
 * the request when the server reports a stale base. Errors carry a typed payload that the
 * classifiers read back with base::As, so wrapping a result in a plain error would change how it
 * is retried. The idempotency key and body come from the journal entry, which is updated before a
 * changed request goes out.
 */
#include "internal/pellmorsync/engine/push_request.h"

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/json_string_member.h"
#include "internal/base/text.h"
#include "internal/pellmorsync/engine/library_client.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {

namespace {

using json = nlohmann::json;

// Applies to the clients built in this code; a client handed in keeps its own timeout.
constexpr auto kSendTimeout = std::chrono::seconds(60);
constexpr auto kFirstRetryWait = std::chrono::milliseconds(25);

// Last resort for the error text when code, message and body are all blank. An unlisted status
// gives an empty phrase, and the text then ends after the number.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    default: return "";
  }
}

// Covers the whole range from 500 up, so 501 and 505 count as transient as well.
bool transientStatus(int status) { return status == 408 || status == 425 || status == 429 || status >= 500; }

// A missing key, a string such as "7" and a fraction all give 0, so a 0 in the error's revision
// fields can also mean that the server sent none.
int64_t intField(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Changes ASCII letters only and leaves other bytes alone, so the result doesn't depend on the
// locale.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool staleBase(const snapshotPushHTTPError* e) {
  return e && ((e->Status == 409 && e->Code == "EDIT_STALE") ||
               (e->Status == 400 && e->Code == "SNAPSHOT_BASE_MARKDOWN_REQUIRED"));
}

}  // namespace

// The first of code, message and body that isn't blank is used: a 409 with code EDIT_STALE reads
// "snapshot push failed: HTTP 409 EDIT_STALE", and a 404 with nothing else ends in "Not Found".
std::string snapshotPushHTTPErrorText(const snapshotPushHTTPError& e) {
  std::string_view detail;
  for (const std::string* s : {&e.Code, &e.Message, &e.Body}) {
    detail = base::TrimSpace(*s);
    if (!detail.empty()) break;
  }
  if (detail.empty()) detail = reasonPhrase(e.Status);
  return base::Sprintf("snapshot push failed: HTTP %d %s", e.Status, detail);
}

base::Error snapshotPushHTTPErrorOf(snapshotPushHTTPError e) {
  // The text has to be built first, because the next line moves e into the payload.
  std::string text = snapshotPushHTTPErrorText(e);
  return base::Error::WithPayload(std::move(text), std::move(e));
}

base::Error snapshotPushUnknownErrorOf(base::Error cause) {
  // Formats the cause before it is moved into the payload.
  std::string text = base::Sprintf("snapshot push response is unknown: %v", cause);
  return base::Error::WithPayload(std::move(text), snapshotPushUnknownError{std::move(cause)});
}

// Strict on purpose of the caller: a 200 that fails here is reported as an unknown outcome, not as
// a rejected push. Revision must be an integer, markdown a string, and applied_via one of the two
// accepted words.
base::Result<snapshotPushSuccess> decodeSnapshotPushResponse(std::string_view body) {
  BASE_ASSIGN_OR_RETURN(json j, base::ParseJSON(body));
  if (!j.is_object()) return std::unexpected(base::Error::New("snapshot push success omitted revision or markdown"));
  auto revision = j.find("revision");
  auto markdown = j.find("markdown");
  if (revision == j.end() || !revision->is_number_integer() || markdown == j.end() || !markdown->is_string()) {
    return std::unexpected(base::Error::New("snapshot push success omitted revision or markdown"));
  }
  snapshotPushSuccess out{.Revision = revision->get<int64_t>(), .Markdown = markdown->get<std::string>(),
                          .AppliedVia = base::JSONStringMember(j, "applied_via")};
  if (out.AppliedVia != "reconcile" && out.AppliedVia != "reseed") {
    return std::unexpected(base::Errorf("snapshot push success has invalid applied_via %q", out.AppliedVia));
  }
  return out;
}

// Can't fail: if the body isn't a JSON object, the status and the raw body are still returned and
// the other fields keep their defaults.
snapshotPushHTTPError decodeSnapshotPushHTTPError(int status, std::string_view body) {
  snapshotPushHTTPError out{.Status = status, .Body = std::string(body)};
  auto parsed = base::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return out;
  const json& j = *parsed;
  out.Code = std::string(base::TrimSpace(base::JSONStringMember(j, "code")));
  // "error" goes before "message", and a blank one is passed over. Trimming is only for the test;
  // the text is kept as sent.
  for (const char* key : {"error", "message"}) {
    std::string text = base::JSONStringMember(j, key);
    if (!base::TrimSpace(text).empty()) {
      out.Message = std::move(text);
      break;
    }
  }
  out.Markdown = base::JSONStringMember(j, "markdown");
  out.CurrentMarkdown = base::JSONStringMember(j, "current_markdown");
  out.Revision = intField(j, "revision");
  out.CurrentRevision = intField(j, "current_revision");
  return out;
}

std::chrono::nanoseconds parseRetryAfterHeader(std::string_view value) { return parseLibrarySyncRetryAfter(value); }

// An unknown outcome may be sent again because the repeat carries the same idempotency key. An
// error with neither payload, such as a failed journal update, is not transient.
bool snapshotPushErrorTransient(const base::Error& err) {
  if (!err) return false;
  if (base::As<snapshotPushUnknownError>(err)) return true;
  const auto* e = base::As<snapshotPushHTTPError>(err);
  return e && transientStatus(e->Status);
}

// Examples: 404 is denied, 409 with SNAPSHOT_BASE_TOO_OLD is a conflict, 503 is deferred and 422
// is rejected. A 409 with a code not listed here, EDIT_STALE included, is rejected too.
std::string_view snapshotPushRecoveryBucket(const snapshotPushHTTPError& e) {
  const std::string code = upper(base::TrimSpace(e.Code));
  switch (e.Status) {
    case 401:
    case 403:
    case 404:
    case 423:
      return kPushDenied;
    default:
      break;
  }
  if (e.Status == 409 &&
      (code == "SNAPSHOT_BASE_MISMATCH" || code == "SNAPSHOT_LINEAGE_MISMATCH" || code == "SNAPSHOT_BASE_TOO_OLD")) {
    return kPushConflict;
  }
  if (e.Status == 400 && code == "SNAPSHOT_BASE_MARKDOWN_REQUIRED") return kPushConflict;
  if (transientStatus(e.Status)) return kPushDeferred;
  return kPushRejected;
}

bool snapshotPushIdempotencyMismatch(const snapshotPushHTTPError* e) {
  if (!e) return false;
  // The three texts are searched as one, so the words may come from different fields. "Idempotency
  // key reused" matches through IDEMPOTENCY and REUSE.
  const std::string all = upper(e->Code + " " + e->Message + " " + e->Body);
  if (all.find("IDEMPOTENCY") == std::string::npos) return false;
  return all.find("MISMATCH") != std::string::npos || all.find("REUSE") != std::string::npos ||
         all.find("DIFFERENT REQUEST BODY") != std::string::npos;
}

// Dresses a failed refetch as a push error so that both kinds can be handled alike. With a
// projectionFetchError, 404 is denied and final while 503 may be retried.
refetchClassification classifySnapshotPushRefetchError(const base::Error& err) {
  if (const auto* fe = base::As<projectionFetchError>(err)) {
    bool denied = fe->Status == 401 || fe->Status == 403 || fe->Status == 404 || fe->Status == 423;
    return {snapshotPushHTTPError{.Status = fe->Status,
                                  .Code = denied ? "SNAPSHOT_REFETCH_DENIED" : "SNAPSHOT_REFETCH_FAILED",
                                  .Message = err.Message(),
                                  .Body = fe->Body},
            !denied && transientStatus(fe->Status)};
  }
  // No HTTP status is known here, so Status is 0 and the failure counts as retryable.
  return {snapshotPushHTTPError{.Status = 0,
                                .Code = "SNAPSHOT_REFETCH_FAILED",
                                .Message = base::Sprintf("snapshot stale-base refetch failed: %v", err)},
          true};
}

// An empty error means the full wait has passed; any error means stop. The wait doubles with the
// zero-based attempt: 25 ms for attempt 0, 50 ms for attempt 1.
base::Error waitForSnapshotPushRetry(const base::Context& ctx, int attempt) {
  if (base::Error err = ctx.Err()) return err;
  if (pellmorsync::SleepContext(ctx, kFirstRetryWait * (1 << attempt))) return base::Error();
  base::Error err = ctx.Err();
  // A sleep can end early without the context reporting an error; ErrCanceled keeps that from
  // looking like a completed wait.
  return err ? err : base::ErrCanceled;
}

base::Result<snapshotPushSuccess> sendSnapshotPushOnce(const base::Context& ctx, base::HTTPClient* client,
                                                       std::string_view baseURL, std::string_view apiKey,
                                                       std::string_view slug, std::string_view body,
                                                       std::string_view idempotencyKey) {
  while (baseURL.ends_with('/')) baseURL.remove_suffix(1);
  base::HTTPRequest req{.Method = "PATCH", .URL = std::string(baseURL) + "/docs/" + std::string(slug)};
  req.Headers.emplace_back("Authorization", "Bearer " + std::string(apiKey));
  req.Headers.emplace_back("Content-Type", "application/json");
  req.Headers.emplace_back("Idempotency-Key", std::string(idempotencyKey));
  req.Body = std::string(body);
  // The extra byte tells the two cases apart: a body of exactly the cap passes the size check
  // below, one that reaches the limit set here does not.
  req.MaxBodyBytes = kSnapshotPushResponseMaxBytes + 1;
  // A connection of its own: a pooled one that the peer closed meanwhile
  // would make the transport send the request again on its own, a send
  // outside the three this call allows.
  base::HTTPConnectionCache fresh;
  req.Connections = &fresh;
  base::HTTPClient fallback(kSendTimeout);
  auto resp = (client ? *client : fallback).Do(ctx, req);
  // Without a response nobody can tell whether the server applied the push, so this must not
  // become an HTTP error.
  if (!resp) return std::unexpected(snapshotPushUnknownErrorOf(resp.error()));
  // Comes before the status check, so an oversized body is never parsed, whatever the status.
  if (resp->Body.size() > kSnapshotPushResponseMaxBytes) {
    return std::unexpected(snapshotPushHTTPErrorOf(snapshotPushHTTPError{
        .Status = resp->Status,
        .Code = "RESPONSE_TOO_LARGE",
        .Message = base::Sprintf("snapshot push response exceeded the %d MiB client read cap (HTTP %d)",
                                 kSnapshotPushResponseMaxBytes >> 20, resp->Status)}));
  }
  // Only 200 is a success; 201 or 204 are treated as errors as well.
  if (resp->Status != 200) {
    snapshotPushHTTPError e = decodeSnapshotPushHTTPError(resp->Status, resp->Body);
    e.RetryAfter = parseRetryAfterHeader(resp->Header("Retry-After").value_or(""));
    return std::unexpected(snapshotPushHTTPErrorOf(std::move(e)));
  }
  auto decoded = decodeSnapshotPushResponse(resp->Body);
  // The server answered 200, so the push may well have been applied; calling it failed would claim
  // too much.
  if (!decoded) return std::unexpected(snapshotPushUnknownErrorOf(decoded.error()));
  return decoded;
}

// Takes the entry by value because a stale base can replace it on the way. The result hands back
// the current one, also on failure, so the caller has the request and key that belong to the
// outcome.
pushExecution executeSnapshotPush(const base::Context& ctx, std::string_view slug, std::string_view baseMarkdown,
                                  bool allowEnrich, syncPass& pass, snapshotPushJournalEntry entry) {
  base::HTTPClient fallback(kSendTimeout);
  base::HTTPClient& client = pass.client ? *pass.client : fallback;
  const std::string& baseURL = pass.cfg.BaseURL;
  const std::string& key = pass.creds.APIKey;
  pushExecution out;
  // There is no loop condition; the breaks below end it. Each continue also uses up an attempt, so
  // ordinary retries and sends with an enriched request share one limit.
  for (int attempt = 0;; ++attempt) {
    auto sent = sendSnapshotPushOnce(ctx, &client, baseURL, key, slug, entry.RequestBody, entry.IdempotencyKey);
    if (sent) {
      out.success = std::move(*sent);
      break;
    }
    base::Error err = sent.error();
    const snapshotPushHTTPError* answer = base::As<snapshotPushHTTPError>(err);

    // The base markdown is added at most once, since BaseMarkdown is set afterwards, and only if
    // another send remains. Otherwise a stale base falls through to the general check, which
    // returns it without a retry.
    if (staleBase(answer) && allowEnrich && !entry.PushRequest.BaseMarkdown && attempt + 1 < kSnapshotPushMaxSends) {
      if (waitForSnapshotPushRetry(ctx, attempt)) {
        // When the wait is cut short, the server's stale-base answer is reported, not the
        // cancellation.
        out.err = err;
        break;
      }
      // Only to learn that the document is still readable.
      auto fetched = fetchProjectionConditional(ctx, client, baseURL, key, slug, "");
      if (!fetched) {
        refetchClassification c = classifySnapshotPushRefetchError(fetched.error());
        // A retryable refetch failure leads to another send of the unchanged request; if that is
        // stale again, the refetch is tried once more while sends remain.
        if (c.retryable && !waitForSnapshotPushRetry(ctx, attempt)) continue;
        out.err = snapshotPushHTTPErrorOf(std::move(c.err));
        break;
      }
      snapshotPushRequest enriched = entry.PushRequest;
      // The text comes from the caller's base, not from the document just fetched.
      enriched.BaseMarkdown = std::string(baseMarkdown);
      // The journal takes the new request before it is sent, so what is on record is never behind
      // what the server may have received.
      auto updated = updateSnapshotPushJournalRequest(pass.paths, entry, enriched);
      if (!updated) {
        out.err = updated.error();
        break;
      }
      entry = std::move(*updated);
      continue;
    }

    // A positive Retry-After ends the loop even for a transient status; the delay stays in the
    // error for the caller instead of being slept here.
    if (!snapshotPushErrorTransient(err) || (answer && answer->RetryAfter.count() > 0) ||
        attempt + 1 >= kSnapshotPushMaxSends) {
      out.err = err;
      break;
    }
    if (base::Error waited = waitForSnapshotPushRetry(ctx, attempt)) {
      // An earlier send may have been applied, so a canceled wait must keep the outcome unknown
      // and only adds its reason. A definite HTTP answer is returned as it was.
      if (base::As<snapshotPushUnknownError>(err)) {
        err = snapshotPushUnknownErrorOf(base::Errorf("%v; retry canceled: %w", err, waited));
      }
      out.err = err;
      break;
    }
  }
  out.entry = std::move(entry);
  return out;
}

}  // namespace pellmorsync::detail
