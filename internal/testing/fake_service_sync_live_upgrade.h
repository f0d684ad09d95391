// Private to the fake service: the hand-over of a live events upgrade to the
// library-sync half's socket (Beast's WebSocket server).
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/testing/fake_service_sync_live.h"

namespace pellmorbus::testing {

// True for a request to the live events path: the stream is taken over,
// either as an accepted socket or to answer the refusal and close. False
// leaves the request to the HTTP routes.
bool acceptFakeLiveSync(FakeLiveSync& live, const FakeHTTPRequest& req, boost::beast::tcp_stream& stream,
                        boost::beast::http::request<boost::beast::http::string_body>& raw);

}  // namespace pellmorbus::testing
