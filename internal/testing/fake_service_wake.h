// Private to the fake service: the hand-over of an upgraded connection to the
// notification half's wake socket (Beast's WebSocket server).
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/testing/fake_service_notify.h"

namespace pellmorbus::testing {

// True (and the stream taken over) for an upgrade to the wake route whose
// bearer is a live agent; false leaves the request to the HTTP routes.
bool acceptFakeWake(FakeNotifications& n, const FakeHTTPRequest& req, boost::beast::tcp_stream& stream,
                    boost::beast::http::request<boost::beast::http::string_body>& raw);

}  // namespace pellmorbus::testing
