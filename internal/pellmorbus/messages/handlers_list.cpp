/*
 * Answers the inbox and sent listings, turning a request into a filter, the filter into stored
 * envelopes, and those into JSON text. Both listings check session authentication first, then
 * resolve the caller's authority, and take the bus lock only around the store query. The text is
 * built after the listing method has returned, so neither lock is held while large bodies are
 * written. A session caller's inbox listing is narrowed to its own live claims whatever state it
 * asks for.
 */
#include "internal/pellmorbus/messages/handlers.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/pellmorbus/daemon/stages.h"
#include "internal/pellmorbus/messages/cloud_util.h"
#include "internal/pellmorbus/messages/handlers_answers.h"
#include "internal/pellmorbus/messages/stage_util.h"
#include "internal/pellmorbus/protocol/request_params.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

using detail::envelopeAnswerJSON;
using detail::inStage;
using detail::requestListLimit;

namespace {

// The answer of a listing page, written straight from the envelopes: each
// body moves into its record and is copied once, into the answer, and is
// freed as soon as it is written, so a page of large bodies holds about one
// copy of them at a time. The keys are those SetResult would write, in the
// same order.
std::string listingPageText(const SocketRequest& req, std::vector<MessageEnvelope>& messages) {
  // A body of 8000 bytes counts as 8000 + 1000 + 1024 = 10024: an eighth more for escapes and a
  // flat share for the other fields. A low guess costs a regrowth, not a wrong answer.
  size_t estimate = 64;
  for (const auto& m : messages) estimate += m.body.content.size() + m.body.content.size() / 8 + 1024;
  std::string out;
  out.reserve(estimate);
  out += "{\"messages\":[";
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out.push_back(',');
    // Emptying the body first keeps the envelope conversion from copying a large text. It also
    // consumes the vector: afterwards its ids are still good, its bodies are gone.
    std::string content = std::exchange(messages[i].body.content, std::string());
    nlohmann::ordered_json record = envelopeAnswerJSON(messages[i]);
    record["body"]["content"] = std::move(content);
    base::AppendJSONCompact(out, record);
  }
  out += "],\"next_cursor\":";
  // A full page gets a cursor even when nothing follows it: four messages under limit 4 give one,
  // under limit 5 they give null. The empty check comes first because back() needs an element.
  if (!messages.empty() && static_cast<int64_t>(messages.size()) >= requestListLimit(req)) {
    base::AppendJSONString(out, messages.back().id);
  } else {
    out += "null";
  }
  out.push_back('}');
  return out;
}

}  // namespace

// ---- Listings ----

SocketResult<InboxFilter> MessageHandlers::messageListFilter(const SocketRequest& req) {
  auto authority = messageListAuthority(req);
  if (!authority) return std::unexpected(authority.error());
  InboxFilter f;
  f.profile = authority->profile;
  // Without a named bot, a caller that is not a session lists the whole profile, so the name stays
  // empty and the block below is skipped.
  if (detail::isSessionRequest(req) || RequestParamText(req, "bot")) f.bot_name = authority->bot_name;
  // Known stable ids replace the name, and the match then runs across profiles. With neither id
  // the name remains the filter.
  if (!f.bot_name.empty() && (!authority->bot_id.empty() || !authority->bot_agent_id.empty())) {
    f.bot_name.clear();
    f.bot_id = authority->bot_id;
    f.bot_agent_id = authority->bot_agent_id;
    f.match_identity_across_profiles = true;
  }
  f.limit = requestListLimit(req);
  if (auto cursor = RequestParamText(req, "cursor")) f.cursor = *cursor;
  return f;
}

SocketResult<std::vector<MessageEnvelope>> MessageHandlers::listMessages(const SocketRequest& req) {
  auto session = lockSessionAuthIfNeeded(req);
  if (!session) return std::unexpected(session.error());
  auto filter = messageListFilter(req);
  if (!filter) return std::unexpected(filter.error());
  if (auto state = RequestParamText(req, "state")) filter->state = *state;
  if (detail::isSessionRequest(req)) {
    // Set after the "state" parameter so that it wins: a session asking for "unclaimed" still gets
    // just the live claims held under its own id and generation.
    filter->claim_holder =
        sessionClaimHolder(req.Auth->SessionID.value_or(""), req.Auth->SessionGeneration.value_or(""));
    filter->state = std::string(kStateClaimed);
    filter->live_lease_only = true;
  }
  // Traced under the operation name "messages.list_inbox".
  const SocketRequest traced = detail::withOpAndParams(req, "messages.list_inbox", req.Params);
  base::Result<std::vector<MessageEnvelope>> out;
  {
    auto bus = lockBus(traced, traced.Op);
    out = inStage<std::vector<MessageEnvelope>>(refs_, traced, "local.list_inbox_messages", [&] {
      return refs_.store->ListInboxMessages(base::Background(), *filter);
    });
  }
  if (!out) return std::unexpected(classifyMessageStoreError(out.error()));
  return std::move(*out);
}

SocketResult<std::vector<MessageEnvelope>> MessageHandlers::sentMessages(const SocketRequest& req) {
  auto session = lockSessionAuthIfNeeded(req);
  if (!session) return std::unexpected(session.error());
  auto authority = messageListAuthority(req);
  if (!authority) return std::unexpected(authority.error());
  int64_t limit = requestListLimit(req);
  std::string cursor = RequestParamText(req, "cursor").value_or("");
  const SocketRequest traced = detail::withOpAndParams(req, "messages.list_sent", req.Params);
  base::Result<std::vector<MessageEnvelope>> out;
  {
    auto bus = lockBus(traced, traced.Op);
    out = inStage<std::vector<MessageEnvelope>>(refs_, traced, "local.list_sent_messages", [&] {
      // The sent listing filters by profile alone; a "bot" parameter matters here only through the
      // authority it resolves to.
      return refs_.store->ListSentMessages(base::Background(), authority->profile, limit, cursor);
    });
  }
  if (!out) return std::unexpected(classifyMessageStoreError(out.error()));
  return std::move(*out);
}


SocketResponse MessageHandlers::answerListing(const SocketRequest& req) {
  // Any operation name other than "messages.list" is served as the sent listing.
  auto r = req.Op == "messages.list" ? listMessages(req) : sentMessages(req);
  if (!r) return ErrorResponse(req.ID, r.error());
  SocketResponse resp;
  resp.ID = req.ID;
  resp.OK = true;
  // The result is finished JSON text, so the page never exists as one JSON tree beside its
  // envelopes.
  resp.Result = listingPageText(req, *r);
  return resp;
}

}  // namespace pellmorbus
