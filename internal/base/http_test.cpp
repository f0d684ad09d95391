/*
 * Runs HTTPDo against a FakeService on the local machine, and ParseRetryAfter against a table with
 * a fixed clock value. The HTTPDo tests first tell the service how to answer or fail, then send
 * the request and check the result, in places also against the requests the service recorded. They
 * hold two outcomes apart: a status that arrives is a response, while time-outs, ended contexts,
 * broken connections and malformed requests are errors, recognised with Is or by their message.
 * Each HTTPDo test starts its own service, so faults and recorded requests do not carry over.
 */
#include "internal/base/http.h"

#include <stdlib.h>

#include <optional>

#include <gtest/gtest.h>

#include "internal/testing/fake_service.h"

namespace base {
namespace {

using pellmorbus::testing::FakeFault;
using pellmorbus::testing::FakeHTTPRequest;
using pellmorbus::testing::FakeHTTPResponse;
using pellmorbus::testing::FakeService;

// A failed start is recorded with ADD_FAILURE, because the fatal ASSERT macros cannot be used in a
// function that returns a value. The caller then gets null and must stop with ASSERT_TRUE before
// using the pointer.
std::unique_ptr<FakeService> startService() {
  auto svc = FakeService::Start();
  if (!svc) ADD_FAILURE() << svc.error().Message();
  return svc ? std::move(*svc) : nullptr;
}

TEST(HTTPDo, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  auto svc = startService();
  ASSERT_TRUE(svc);
  // The handler sends back what it received, so one response proves that method, query string,
  // body and a request header all arrived. The header is sent in mixed case and looked up in lower
  // case.
  svc->Route("POST", "/echo", [](const FakeHTTPRequest& r) {
    return FakeHTTPResponse{202, {{"X-Seen-Version", r.Header("x-pellmor-cli-version").value_or("")}},
                            r.Method + " " + r.Target + " " + r.Body};
  });
  HTTPRequest req{.Method = "POST", .URL = svc->BaseURL() + "/echo?x=1"};
  req.Headers = {{"Content-Type", "application/json"}, {"X-Pellmor-CLI-Version", "1.2.3"}};
  // Larger than curl's threshold for an "Expect: 100-continue" round trip.
  req.Body = "{\"pad\":\"" + std::string(4000, 'a') + "\"}";
  auto resp = HTTPDo(Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Status, 202);
  EXPECT_EQ(resp->Body, "POST /echo?x=1 " + req.Body);
  EXPECT_EQ(resp->Header("x-seen-version"), "1.2.3");
  // The handler sets no content type, so this value comes from the fake service itself.
  EXPECT_EQ(resp->Header("content-type"), "application/json");
  EXPECT_FALSE(resp->Truncated);

  auto seen = svc->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].Header("Expect"));
}

TEST(HTTPDo, ErrorStatusesAreAnswers) {
  auto svc = startService();
  ASSERT_TRUE(svc);
  // A success other than 200, two client errors and a server error must all come back as a
  // response with its body intact.
  for (int status : {201, 404, 409, 503}) {
    svc->ScriptAnswer("/x", FakeHTTPResponse{status, {}, "{\"n\":" + std::to_string(status) + "}"});
    auto resp = HTTPDo(Background(), HTTPRequest{.URL = svc->BaseURL() + "/x"});
    ASSERT_TRUE(resp) << status << ": " << resp.error().Message();
    EXPECT_EQ(resp->Status, status);
    EXPECT_EQ(resp->Body, "{\"n\":" + std::to_string(status) + "}");
  }
}

TEST(HTTPDo, KeepsAtMostMaxBodyBytes) {
  auto svc = startService();
  ASSERT_TRUE(svc);
  const std::string big(200000, 'z');
  svc->Route("GET", "/big", [&](const FakeHTTPRequest&) { return FakeHTTPResponse{200, {}, big}; });
  struct Case {
    size_t limit;
    size_t want;
    bool truncated;
  };
  // The middle case is the boundary: a body of exactly the limit, 200000 bytes, is complete and
  // must not be marked as truncated. A limit of 0 keeps everything.
  for (Case c : {Case{65536, 65536, true}, Case{200000, 200000, false}, Case{0, 200000, false}}) {
    auto resp = HTTPDo(Background(), HTTPRequest{.URL = svc->BaseURL() + "/big", .MaxBodyBytes = c.limit});
    ASSERT_TRUE(resp) << c.limit << ": " << resp.error().Message();
    EXPECT_EQ(resp->Status, 200);
    EXPECT_EQ(resp->Body.size(), c.want) << c.limit;
    EXPECT_EQ(resp->Truncated, c.truncated) << c.limit;
  }
}

TEST(HTTPDo, TimeOutAndContextEndAbortTheTransfer) {
  auto svc = startService();
  ASSERT_TRUE(svc);
  // The 30 second delay is far beyond both 50 ms limits below, so neither call can end by getting
  // its answer.
  svc->InjectFault("/slow", FakeFault::kDelay, 2, std::chrono::seconds(30));

  auto timedOut =
      HTTPDo(Background(), HTTPRequest{.URL = svc->BaseURL() + "/slow", .Timeout = std::chrono::milliseconds(50)});
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(Is(timedOut.error(), ErrHTTPTimeout));
  EXPECT_TRUE(Is(timedOut.error(), ErrDeadlineExceeded));

  // Here the context ends after 50 ms and the request's own limit is 60 seconds, so the error must
  // be the context's and not ErrHTTPTimeout.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(50));
  auto ended = HTTPDo(ctx, HTTPRequest{.URL = svc->BaseURL() + "/slow", .Timeout = std::chrono::seconds(60)});
  cancel();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(Is(ended.error(), ErrContextDeadlineExceeded)) << ended.error().Message();

  auto [canceled, cancelNow] = WithCancel(Background());
  cancelNow();
  auto early = HTTPDo(canceled, HTTPRequest{.URL = svc->BaseURL() + "/x"});
  ASSERT_FALSE(early);
  EXPECT_TRUE(Is(early.error(), ErrCanceled));
  // The two recorded requests are the /slow ones.
  EXPECT_EQ(svc->Requests().size(), 2u);  // the canceled call never connected
}

TEST(HTTPDo, LoopbackPeersBypassTheEnvironmentsProxy) {
  auto svc = startService();
  ASSERT_TRUE(svc);
  // A proxy that refuses every connection: using it would fail the call.
  struct Env {
    const char* name;
    std::optional<std::string> old;
  };
  // The optional keeps a variable that was unset apart from one set to an empty value, so that the
  // restore loop can unset the first and put back the second.
  std::vector<Env> saved;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "NO_PROXY", "no_proxy"}) {
    const char* v = ::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  ::setenv("http_proxy", "http://127.0.0.2:1", 1);
  ::setenv("NO_PROXY", "example.invalid", 1);
  ::unsetenv("no_proxy");
  svc->ScriptAnswer("/p", FakeHTTPResponse{200, {}, "direct"});
  auto resp = HTTPDo(Background(), HTTPRequest{.URL = svc->BaseURL() + "/p"});
  // The environment belongs to the whole process, so it is restored before the first ASSERT on the
  // response: a failing ASSERT returns at once and would leave the proxy set for later tests.
  for (const Env& e : saved) {
    if (e.old) {
      ::setenv(e.name, e.old->c_str(), 1);
    } else {
      ::unsetenv(e.name);
    }
  }
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Body, "direct");
}

TEST(HTTPDo, TransportFailuresAndBadRequestsAreErrors) {
  auto svc = startService();
  ASSERT_TRUE(svc);
  svc->InjectFault("", FakeFault::kRefuse);
  auto dropped = HTTPDo(Background(), HTTPRequest{.URL = svc->BaseURL() + "/x"});
  ASSERT_FALSE(dropped);
  EXPECT_NE(dropped.error().Message().find("http request failed"), std::string::npos) << dropped.error().Message();

  // The URL is taken while the service still runs; after Stop nothing listens there, which tests a
  // failed connect, whereas the case above tests a connection the service drops.
  std::string url = svc->BaseURL() + "/x";
  svc->Stop();
  auto refused = HTTPDo(Background(), HTTPRequest{.URL = url});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("http request failed"), std::string::npos);

  // Two schemes that are not accepted, then line breaks in the method and in a header value, and a
  // colon in a header name. The service behind url is stopped, so a malformed request that was
  // sent anyway would give a transport error and fail the check on ErrHTTPInvalidRequest.
  for (const HTTPRequest& bad : {
           HTTPRequest{.URL = "file:///etc/passwd"},
           HTTPRequest{.URL = "ftp://127.0.0.1/"},
           HTTPRequest{.Method = "GET / HTTP/1.1\r\n", .URL = url},
           HTTPRequest{.URL = url, .Headers = {{"X-A", "b\r\nX-Injected: 1"}}},
           HTTPRequest{.URL = url, .Headers = {{"X-A: b", "c"}}},
       }) {
    auto r = HTTPDo(Background(), bad);
    ASSERT_FALSE(r) << bad.URL;
    EXPECT_TRUE(Is(r.error(), ErrHTTPInvalidRequest)) << r.error().Message();
  }
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// Retry-After as seconds or as an HTTP date, against a fixed now of
// 2015-10-21 07:26:30.250 UTC. A wait longer than nanoseconds count (about
// 292 years), in either form, is refused (no wait) rather than overflowed.
TEST(ParseRetryAfterTest, SecondsAndDatesAndWhatIsRefused) {
  using namespace std::chrono;
  const auto now = system_clock::from_time_t(1445412390) + milliseconds(250);
  struct Case {
    const char* value;
    nanoseconds want;
  };
  // Dates count from now with its fraction: 07:28:00 less 07:26:30.250 is 89.75 seconds. The
  // largest nanosecond count is about 9223372036.85 seconds, so 9223372036 fits and 9223372037
  // gives zero. The date in 2215 is about 200 years off and still fits; the one in 9999 does not.
  const Case cases[] = {
      {"120", seconds(120)},
      {" 30 ", seconds(30)},
      {"+7", seconds(7)},
      {"0", {}},
      {"-5", {}},
      {"", {}},
      {"soon", {}},
      {"9223372036", seconds(9223372036)},  // the longest wait nanoseconds hold
      {"9223372037", {}},
      {"999999999999", {}},
      {"1000000000000", {}},
      {"Wed, 21 Oct 2015 07:28:00 GMT", seconds(90) - milliseconds(250)},
      {"Wednesday, 21-Oct-15 07:28:00 GMT", seconds(90) - milliseconds(250)},
      {"Wed, 21 Oct 2015 07:26:30 GMT", {}},  // now's own second: passed
      {"Tue, 20 Oct 2015 07:28:00 GMT", {}},
      {"Sat, 21 Oct 2215 07:28:00 GMT", seconds(7756759680 - 1445412390) - milliseconds(250)},
      {"Fri, 31 Dec 9999 23:59:59 GMT", {}},
      {"Fri, 31 Dec 199999 23:59:59 GMT", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRetryAfter(c.value, now).count(), c.want.count()) << c.value;
  }
}

}  // namespace
}  // namespace base
