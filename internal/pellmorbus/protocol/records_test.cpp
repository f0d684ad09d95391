/*
 * Checks the socket protocol's line handling in both directions: reading a request line off a
 * connection, decoding requests and responses, and encoding requests, auth records, results and
 * responses. The read and write tests run over a connected socket pair, with a second thread where
 * one side could block or has to act later; the rest work on strings alone. Expected encodings are
 * written out byte for byte, so key order and escaping are part of what is tested. Request
 * decoding is run on a short and a padded form of the same line, and response decoding through a
 * view and in place, because both ways must agree.
 */
#include "internal/pellmorbus/protocol/records.h"
#include "internal/testing/result.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pellmorbus {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Gives two connected ends, bound by the callers as daemon and client: what one end writes, the
// other reads.
std::pair<base::Conn, base::Conn> Pair() {
  auto p = base::SocketPair();
  EXPECT_TRUE(p.has_value());
  return std::move(*p);
}

// Shortens the daemon's read deadline for one test.
class ReadTimeout {
 public:
  // The deadline is one value shared by the whole process, so the old one is kept and put back by
  // the destructor, even when an ASSERT leaves the test early.
  explicit ReadTimeout(std::chrono::nanoseconds d) : old_(detail::socketRequestReadTimeout.load()) {
    detail::socketRequestReadTimeout = d;
  }
  ~ReadTimeout() { detail::socketRequestReadTimeout = old_; }

 private:
  std::chrono::nanoseconds old_;
};

// A line of exactly `size` bytes, line feed included, that is one JSON object.
std::string LineOfSize(size_t size) {
  // The fixed parts take 35 and 3 bytes, so a size of 100 gets 62 filler bytes. A size below 38
  // would wrap the unsigned subtraction and ask for a huge string.
  std::string head = R"({"id":"req_a","op":"health","pad":")";
  std::string tail = "\"}\n";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(ReadSocketRequestLineTest, BoundAtOneMebibyteLineFeedIncluded) {
  // The two sizes sit on either side of the bound: the first must come back whole and decode, the
  // second, one byte longer, must be refused.
  for (size_t size : {detail::maxSocketRequestLine, detail::maxSocketRequestLine + 1}) {
    auto [daemon, client] = Pair();
    std::string line = LineOfSize(size);
    ASSERT_EQ(line.size(), size);
    // A line this long may not fit in the socket's buffers, so writing it on the test's own thread
    // could block before the read starts. The init capture gives the lambda an ordinary reference
    // in place of the structured binding.
    std::thread writer([&, &client = client] { (void)client.Write(line); });
    auto got = detail::readSocketRequestLine(daemon);
    // Joined ahead of the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the process.
    writer.join();
    if (size == detail::maxSocketRequestLine) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, line);
      EXPECT_TRUE(DecodeSocketRequest(*got).has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), "request too large");
    }
  }
}

TEST(ReadSocketRequestLineTest, EndOfStreamOrSilenceIsInvalidRequest) {
  // Kept for the three blocks below, which use 50 ms as the point where a silent client is given
  // up on.
  ReadTimeout short_deadline(50ms);
  {
    auto [daemon, client] = Pair();
    // The JSON is complete but has no line feed, so closing the write side leaves an unfinished
    // line, which is refused although its text would decode. Write returns an error value, so
    // false means success.
    ASSERT_FALSE(client.Write(R"({"id":"req_a","op":"health"})"));
    client.CloseWrite();
    auto got = detail::readSocketRequestLine(daemon);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "invalid request");
  }
  {
    // Nothing is written and the client stays open, which leaves the deadline as the way out. The
    // elapsed time of at least 50 ms shows that the read did wait for it.
    auto [daemon, client] = Pair();
    auto start = base::NetClock::now();
    auto got = detail::readSocketRequestLine(daemon);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "invalid request");
    EXPECT_GE(base::NetClock::now() - start, 50ms);
  }
  {
    // The deadline is cleared after the read.
    auto [daemon, client] = Pair();
    ASSERT_FALSE(client.Write("{}\n"));
    ASSERT_TRUE(detail::readSocketRequestLine(daemon).has_value());
    // The byte arrives after 80 ms, past the 50 ms deadline. If that deadline were still set on
    // the connection, the plain Read below would fail before the byte came.
    std::thread later([&, &client = client] {
      std::this_thread::sleep_for(80ms);
      (void)client.Write("x");
    });
    char b;
    EXPECT_TRUE(daemon.Read(std::span<char>(&b, 1)).has_value());
    later.join();
  }
}

// The line made long by a first member nobody reads: a short line and a
// long one are decoded in two ways that must agree.
std::string Padded(std::string line) {
  // The member goes right after the first brace and ends in a comma, so the object must already
  // have a member: {"id":"req_a"} becomes {"pad":"xxx...","id":"req_a"}, while {} would turn into
  // invalid JSON. The 5000 filler bytes make the line long.
  return line.insert(line.find('{') + 1, "\"pad\":\"" + std::string(5000, 'x') + "\",");
}

TEST(DecodeSocketRequestTest, EnvelopeFieldsAndAuthPresence) {
  struct Case {
    const char* line;
    // A non-string id reads as empty instead of failing the line, and the last of two ids wins.
    // Escapes are resolved, the stray byte ff becomes the replacement character ef bf bd, and an
    // id inside a nested object is not taken for the envelope's own.
    const char* id;
    // True as soon as the key appears at the top level, even with null or a string, so that a
    // malformed auth can be told from a missing one.
    bool auth_present;
    // True when the last auth value is an object. An object followed by null therefore ends unset,
    // and null followed by an object ends set.
    bool auth_set;
    // One optional or required field of the wrong type blanks the whole record: mode "owner"
    // beside capability 7 or profile 1 leaves the mode empty, though the record still counts as
    // set.
    const char* mode;
  } cases[] = {
      {R"({"id":"req_a","op":"health"})", "req_a", false, false, ""},
      {R"({"id":7,"op":"health"})", "", false, false, ""},
      {R"({"id":"req_a","op":"x","auth":null})", "req_a", true, false, ""},
      {R"({"id":"req_a","op":"x","auth":"x"})", "req_a", true, false, ""},
      {R"({"id":"req_a","op":"x","auth":[1]})", "req_a", true, false, ""},
      {R"({"id":"req_a","op":"x","auth":{}})", "req_a", true, true, ""},
      {R"({"id":"req_a","op":"x","auth":{"mode":5}})", "req_a", true, true, ""},
      {R"({"id":"req_a","op":"x","auth":{"mode":"owner","capability":7}})", "req_a", true, true, ""},
      {R"({"id":"req_a","op":"x","auth":{"mode":"owner"}})", "req_a", true, true, "owner"},
      {R"({"id":"req_a","id":"req_b","op":"x"})", "req_b", false, false, ""},
      {R"({"id":"req_\u0061\/","op":"x"})", "req_a/", false, false, ""},
      {"{\"id\":\"req_\xc3\xa9\xff\",\"op\":\"x\"}", "req_\xc3\xa9\xef\xbf\xbd", false, false, ""},
      {R"( {"x":{"id":"req_z","auth":{}},"id":"req_a"} )", "req_a", false, false, ""},
      {R"({"id":"req_a","auth":{"mode":"owner"},"auth":null})", "req_a", true, false, ""},
      {R"({"id":"req_a","auth":null,"auth":{"mode":"session"}})", "req_a", true, true, "session"},
      {R"({"id":"req_a","auth":{"mode":"x","mode":"sess\u0069on"}})", "req_a", true, true, "session"},
      {R"({"id":"req_a","auth":{"mode":"owner","mode":null}})", "req_a", true, true, ""},
      {R"({"id":"req_a","auth":{"mode":"owner","profile":1}})", "req_a", true, true, ""},
      {R"({"id":"req_a","auth":{"mode":"owner","session_generation":{}}})", "req_a", true, true, ""},
  };
  for (const auto& c : cases) {
    // Both forms are held to the same expectations, so a difference between the two ways of
    // decoding shows up as a failure on one of them.
    for (const std::string& line : {std::string(c.line), Padded(c.line)}) {
      auto req = DecodeSocketRequest(line);
      ASSERT_TRUE(req.has_value()) << c.line;
      EXPECT_EQ(req->ID, c.id) << c.line;
      EXPECT_EQ(req->authPresent, c.auth_present) << c.line;
      EXPECT_EQ(req->Auth.has_value(), c.auth_set) << c.line;
      if (req->Auth) {
        EXPECT_EQ(req->Auth->Mode, c.mode) << c.line;
      }
    }
  }
  // The trailing comma must be refused on the long form too, not just on the short one in the list
  // below.
  EXPECT_FALSE(DecodeSocketRequest(Padded(R"({"id":"req_a",})")).has_value());
  // Members that are not used still have to be valid JSON: a bad escape or a trailing comma under
  // "other" refuses the line. So do a second object after the first, a raw control byte inside a
  // string, and a top-level value that is not an object.
  for (const char* bad : {"[1,2]", "\"x\"", "{", "null", "7", "", R"({"id":"req_a"} {})", R"({"id":"req_a",})",
                          R"({"id":"req_a","other":"\q"})", R"({"id":"req_a","other":[1,]})", "{\"id\":\"a\x01\"}"}) {
    EXPECT_FALSE(DecodeSocketRequest(bad).has_value()) << bad;
  }
}

TEST(DecodeSocketRequestTest, AuthOptionalFieldsAndRawParams) {
  // The optional fields appear in three states here: profile is null, session_id has a value and
  // session_generation is left out. The present flags separate the first from the last, since
  // neither holds a value.
  const std::string line = R"({"id":"req_a","op":"messages.ack","auth":{"mode":"session","capability":"c","profile":null,)"
                           R"("session_id":"sess_x"},"params":[1]})";
  for (const std::string& form : {line, Padded(line)}) {
    auto req = DecodeSocketRequest(form);
    ASSERT_TRUE(req.has_value());
    const SocketAuth& a = *req->Auth;
    EXPECT_TRUE(a.profilePresent);
    EXPECT_FALSE(a.Profile.has_value());
    EXPECT_TRUE(a.sessionIDPresent);
    EXPECT_EQ(a.SessionID.value(), "sess_x");
    EXPECT_FALSE(a.sessionGenerationPresent);
    EXPECT_EQ(a.Mode, "session");
    EXPECT_EQ(a.Capability, "c");
    ASSERT_NE(req->rawParams, nullptr);
    EXPECT_TRUE(req->rawParams->is_array());  // kept undecoded for the gate
    // Decoding fills rawParams and leaves Params null, whatever kind of value was sent.
    EXPECT_EQ(req->Params, nullptr);
  }

  auto no_params = DecodeSocketRequest(R"({"id":"req_a","op":"health"})");
  // A missing key gives a null pointer, whereas "params":null further down gives a pointer to a
  // JSON null. Code that reads rawParams has to handle both.
  EXPECT_EQ(no_params->rawParams, nullptr);

  // The op decoded like the id; params of any kind kept whole, the last of
  // two given.
  auto twice = DecodeSocketRequest(R"({"op":"health\u002eprivate","params":{"a":1},"params":{"b":[true,null]}})");
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->Op, "health.private");
  ASSERT_NE(twice->rawParams, nullptr);
  EXPECT_EQ(*twice->rawParams, json::parse(R"({"b":[true,null]})"));
  auto nullParams = DecodeSocketRequest(R"({"params":null})");
  ASSERT_TRUE(nullParams.has_value());
  ASSERT_NE(nullParams->rawParams, nullptr);
  EXPECT_TRUE(nullParams->rawParams->is_null());
  // Empty params, however spaced and wherever the key stands, are an empty
  // object; one with members is not.
  for (const char* empty : {R"({"params":{}})", R"({"params":{ }})", R"({"params": {} ,"id":"req_a"})",
                            R"({"params":{"a":1},"params":{}})"}) {
    auto got = DecodeSocketRequest(empty);
    ASSERT_TRUE(got.has_value()) << empty;
    ASSERT_NE(got->rawParams, nullptr) << empty;
    EXPECT_EQ(*got->rawParams, json::object()) << empty;
  }
  // The text holds an empty object, but inside a member, so params as a whole must not be taken
  // for empty.
  auto inner = DecodeSocketRequest(R"({"params":{"a":{}}})");
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(*inner->rawParams, json::parse(R"({"a":{}})"));
}

TEST(EncodeTest, RequestAndResponseKeyOrderAndEscaping) {
  SocketRequest req;
  req.ID = "req_1";
  req.Op = "messages.send";
  req.Auth = SocketAuth{.Mode = "owner", .Capability = "cap<&>", .Profile = "a.b"};
  // Plain json keeps its keys sorted, so z and a, given in that order, are written as a and z.
  req.Params = std::make_shared<const json>(json{{"z", 1}, {"a", "x"}});
  EXPECT_EQ(EncodeSocketRequest(req).value(),
            R"({"id":"req_1","op":"messages.send","auth":{"mode":"owner","capability":"cap\u003c\u0026\u003e",)"
            R"("profile":"a.b"},"params":{"a":"x","z":1}})");
  // Without auth the key is left out altogether, while missing params are still written as an
  // empty object.
  req.Auth.reset();
  req.Params.reset();
  EXPECT_EQ(EncodeSocketRequest(req).value(), R"({"id":"req_1","op":"messages.send","params":{}})");

  SocketResponse ok;
  ok.ID = "req_1";
  ok.OK = true;
  // This type keeps insertion order, so zeta stays first until something sorts it. That makes the
  // difference between SetResult and SetRecordResult visible.
  nlohmann::ordered_json result;
  result["zeta"] = 1;
  result["alpha"] = "line\nbreak";
  // An operation's answer has its keys sorted; a typed record keeps its
  // order, and the response line keeps the result as it was set.
  SetResult(ok, result);
  EXPECT_EQ(*ok.Result, R"({"alpha":"line\nbreak","zeta":1})");
  SetRecordResult(ok, result);
  EXPECT_EQ(EncodeSocketResponse(ok).value(),
            R"({"id":"req_1","ok":true,"result":{"zeta":1,"alpha":"line\nbreak"}})");
  auto back = DecodeSocketResponse(EncodeSocketResponse(ok).value());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(ResultJSON(*back).value()["alpha"], "line\nbreak");

  // The fourth value, "hidden", must not reach the wire: the expected line carries the code, the
  // message and the retryable flag. The empty id is written as well.
  SocketResponse err = ErrorResponse("", SocketError{"VALIDATION_ERROR", "invalid json", false, "hidden"});
  EXPECT_EQ(EncodeSocketResponse(err).value(),
            R"({"id":"","ok":false,"error":{"code":"VALIDATION_ERROR","message":"invalid json","retryable":false}})");

  // Raw result text with a line break is re-encoded so the line stays one.
  SocketResponse raw;
  raw.Result = "{\n\"a\": 1\n}";
  EXPECT_EQ(EncodeSocketResponse(raw).value(), R"({"id":"","ok":false,"result":{"a":1}})");
  // Re-encoding needs valid JSON, so broken text that holds a line break makes the encoder fail
  // instead of sending two lines.
  raw.Result = "{\n";
  EXPECT_FALSE(EncodeSocketResponse(raw).has_value());
}

// An operation's answer: an object's members sorted by key bytes (only the
// top level), anything else in its compact form.
TEST(EncodeTest, ResultBytes) {
  using ojson = nlohmann::ordered_json;
  // By bytes the order is B (42), a (61), b"q (62), then é (c3), unlike the order set here. The
  // inner object keeps z before y, which shows that sorting stops at the top level.
  ojson nested;
  nested["b\"q"] = ojson::array({1, "<x>", nullptr});
  nested["B"] = ojson::object();
  nested["a"] = ojson{{"z", true}, {"y", 2.5}};
  nested["\u00e9"] = "";
  const struct {
    ojson v;
    std::string want;
  } cases[] = {
      {ojson::object(), "{}"},
      {nested, R"({"B":{},"a":{"z":true,"y":2.5},"b\"q":[1,"\u003cx\u003e",null],"é":""})"},
      {ojson::array({"b", "a"}), R"(["b","a"])"},
      {ojson("line\n"), R"("line\n")"},
      {ojson(nullptr), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeResult(c.v), c.want);
}

// The bytes of a request line and of an auth record: keys in a fixed order,
// optional members only when set (empty ones too), params always an object.
TEST(EncodeTest, RequestBytes) {
  const SocketAuth all{.Mode = "session", .Capability = "c\"\\", .Profile = "", .SessionID = "s\n\t\x01",
                       .SessionGeneration = "\xff\u2028"};
  const std::string allText =
      R"({"mode":"session","capability":"c\"\\","profile":"","session_id":"s\n\t\u0001",)"
      R"("session_generation":"\ufffd\u2028"})";
  EXPECT_EQ(EncodeSocketAuth(all), allText);
  EXPECT_EQ(EncodeSocketAuth(SocketAuth{}), R"({"mode":"","capability":""})");
  EXPECT_EQ(EncodeSocketAuth(SocketAuth{.SessionID = "s"}), R"({"mode":"","capability":"","session_id":"s"})");

  auto params = [](const char* text) { return std::make_shared<const json>(json::parse(text)); };
  const struct {
    std::optional<SocketAuth> auth;
    // Null pointer, JSON null and empty object are all written as {}. An object comes out with its
    // keys sorted, here a before b although b was given first.
    JSONValuePtr params;
    std::string want;
  } cases[] = {
      {std::nullopt, nullptr, R"({"id":"","op":"","params":{}})"},
      {std::nullopt, params("null"), R"({"id":"","op":"","params":{}})"},
      {std::nullopt, params("{}"), R"({"id":"","op":"","params":{}})"},
      {all, params(R"({"b":[1,"<\u00e9>",null],"a":{"x":1.5,"y":false}})"),
       R"({"id":"","op":"","auth":)" + allText + R"(,"params":{"a":{"x":1.5,"y":false},"b":[1,"\u003cé\u003e",null]}})"},
  };
  for (const auto& c : cases) {
    SocketRequest req;
    req.Auth = c.auth;
    req.Params = c.params;
    EXPECT_EQ(EncodeSocketRequest(req).value(), c.want);
  }
  SocketRequest odd;
  odd.ID = "\"id\"\x7f";
  odd.Op = "op</";
  EXPECT_EQ(EncodeSocketRequest(odd).value(), "{\"id\":\"\\\"id\\\"\x7f\",\"op\":\"op\\u003c/\",\"params\":{}}");
  // JSON null counts as empty params above, but an array, number, string or boolean is an error
  // and gives no line at all.
  for (const char* bad : {"[]", "1", "\"x\"", "true"}) {
    odd.Params = params(bad);
    auto r = EncodeSocketRequest(odd);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "json: params must be an object");
  }
}

TEST(DecodeSocketResponseTest, FieldsAndTypeErrors) {
  // The unknown member and the closing line feed are both accepted.
  auto r = DecodeSocketResponse(
      R"({"id":"req_1","ok":false,"error":{"code":"FORBIDDEN","message":"no","retryable":true},"extra":1})"
      "\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ID, "req_1");
  EXPECT_FALSE(r->OK);
  ASSERT_TRUE(r->Error.has_value());
  EXPECT_EQ(r->Error->Code, "FORBIDDEN");
  EXPECT_TRUE(r->Error->Retryable);
  EXPECT_FALSE(r->Result.has_value());
  // Stricter than the request side: a non-string id fails the response, whereas a request with id
  // 7 decodes with an empty one.
  EXPECT_FALSE(DecodeSocketResponse(R"({"id":1,"ok":true})").has_value());
  EXPECT_FALSE(DecodeSocketResponse(R"({"ok":"yes"})").has_value());
  EXPECT_FALSE(DecodeSocketResponse("[]").has_value());
  EXPECT_FALSE(DecodeSocketResponse("{").has_value());
  // A null result is the same as no result after decoding.
  auto null_result = DecodeSocketResponse(R"({"id":"","ok":true,"result":null})");
  EXPECT_FALSE(null_result->Result.has_value());
}

// Decoding in place gives what decoding a view gives: the result cut out of
// the line as it stood, the last of repeated members, the same errors.
TEST(DecodeSocketResponseTest, InPlaceMatchesTheView) {
  const char* lines[] = {
      R"({"id":"req_1","ok":true,"result":{"a":[1,2],"b":"x"}})" "\n",
      R"(  {"result" : "text" , "id":"req_2","ok":true}  )",
      R"({"id":"req_3","ok":true,"result":1,"result":null})",
      R"({"id":"req_4","ok":true,"result":null,"result":[true]})",
      R"({"id":"req_5","ok":false,"error":{"code":"FORBIDDEN","message":"no","retryable":false}})",
      R"({"id":"req_6","ok":true})",
      R"({"id":1,"ok":true,"result":2})",
      R"({"result":"unterminated)",
      "[]",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    auto view = DecodeSocketResponse(std::string_view(line));
    // The in-place form takes over the string it is given, so it gets a fresh copy and the
    // original line stays usable for the view.
    auto in_place = DecodeSocketResponseInPlace(std::string(line));
    ASSERT_EQ(in_place.has_value(), view.has_value());
    if (!view) {
      // Failures must match by text as well, which covers the numeric id, the unterminated string
      // and the array.
      EXPECT_EQ(in_place.error().Message(), view.error().Message());
      continue;
    }
    EXPECT_EQ(in_place->ID, view->ID);
    EXPECT_EQ(in_place->OK, view->OK);
    EXPECT_EQ(in_place->Result, view->Result);
    EXPECT_EQ(in_place->Error.has_value(), view->Error.has_value());
  }
  EXPECT_EQ(DecodeSocketResponseInPlace(std::string(R"({"ok":true,"result":{"k":"v"} })")).value().Result,
            R"({"k":"v"})");
}

TEST(WriteSocketResponseTest, OneLineOnTheWire) {
  auto [daemon, client] = Pair();
  SocketResponse resp;
  resp.ID = "req_1";
  resp.OK = true;
  SetResult(resp, json{{"ok", true}});
  ASSERT_FALSE(detail::writeSocketResponse(daemon, resp));
  // Closing the daemon's end lets the second ReadLine reach end of stream, which proves that
  // nothing followed the one line.
  daemon.Close();
  base::LineReader r(client);
  EXPECT_EQ(r.ReadLine(1000).value(), "{\"id\":\"req_1\",\"ok\":true,\"result\":{\"ok\":true}}\n");
  EXPECT_FAILS_AS(r.ReadLine(1000), base::ErrEOF);
}

// Large results are written straight from the response rather than copied
// into one line first; what arrives is still exactly the encoded line, one
// line, whatever the size and whether the result text held a line break.
TEST(WriteSocketResponseTest, LargeResultsArriveAsTheEncodedLine) {
  struct Case {
    const char* name;
    std::string result;
    std::optional<SocketError> error;
  };
  const std::string big(300 * 1000, 'b');
  const std::vector<Case> cases = {
      {"small", R"({"a":1})", std::nullopt},
      {"large", R"({"messages":[")" + big + R"("],"next_cursor":null})", std::nullopt},
      {"large with a line break", "{\"messages\":[\n\"" + big + "\"]}", std::nullopt},
      {"large with an error", "\"" + big + "\"", SocketError{"CONFLICT", "message state conflict", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [daemon, client] = Pair();
    SocketResponse resp;
    resp.ID = "req_big";
    // The last case carries a large result and an error together, so the error has to be written
    // as well when the result is large.
    resp.OK = !c.error;
    resp.Result = c.result;
    resp.Error = c.error;
    auto want = EncodeSocketResponse(resp);
    ASSERT_TRUE(want.has_value()) << want.error().Message();
    base::Error writeErr;
    // The connection moves into the thread, which closes it when done so that the reader sees the
    // end of the stream. The results are too large to count on the socket's buffers, hence the
    // second thread. writeErr is read after the join and needs no lock.
    std::thread writer([&, d = std::move(daemon)]() mutable {
      writeErr = detail::writeSocketResponse(d, resp);
      d.Close();
    });
    base::LineReader r(client);
    auto line = r.ReadLine(1 << 20);
    writer.join();
    ASSERT_FALSE(writeErr) << writeErr.Message();
    ASSERT_TRUE(line.has_value()) << line.error().Message();
    // The encoder's text has no line feed; writing the response adds it.
    EXPECT_EQ(*line, *want + "\n");
    // The first line feed must be the last byte. This matters for the case whose result text has a
    // line break of its own, which has to be gone by now.
    EXPECT_EQ(line->find('\n'), line->size() - 1);
    EXPECT_FAILS_AS(r.ReadLine(1000), base::ErrEOF);
  }
}

TEST(ClassifyTest, MissingAuthIsUnauthorized) {
  auto u = detail::classifySocketValidationError(base::Error::New("missing auth"));
  EXPECT_EQ(u.Code, "UNAUTHORIZED");
  EXPECT_EQ(u.Message, "missing auth");
  EXPECT_FALSE(u.Retryable);
  // The message is compared whole: one extra character is enough to turn it into an ordinary
  // validation error.
  auto v = detail::classifySocketValidationError(base::Error::New("missing auth!"));
  EXPECT_EQ(v.Code, "VALIDATION_ERROR");
}

}  // namespace
}  // namespace pellmorbus
