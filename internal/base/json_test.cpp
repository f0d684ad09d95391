/*
 * Pins down the text the JSON writers emit and the values and errors the readers give. The tests
 * share no state, and where a message is checked it is compared whole, so rewording one breaks a
 * test. The typed decoders return an Error that is true on failure, so EXPECT_FALSE around such a
 * call means success, while ASSERT_FALSE on a parse result means the text was refused.
 */
#include "internal/base/json.h"
#include "internal/testing/result.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace base {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(JSONWriteTest, StringEscaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Besides the usual escapes, <, >, &, U+2028 and U+2029 are escaped, while 0x7f and other valid
  // UTF-8 pass unchanged. The control-byte case gives its length because a string built from the
  // bare literal would stop at the leading zero byte.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},           // truncated sequence: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"/", R"("/")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JSONQuote(c.in), c.want) << c.in;
    EXPECT_EQ(JSONCompact(json(c.in)), c.want) << c.in;
  }
}

TEST(JSONWriteTest, KeysOfMapsSortByBytesAndRecordsKeepTheirOrder) {
  json m = json::object();
  m["b"] = 1;
  m["\xc3\xa9"] = 2;  // bytes above 0x7f sort after ASCII
  m["B"] = 3;
  m["a"] = json::object({{"z", 1}, {"y", 2}});
  // Sorting uses the raw bytes, so 0xe2 puts this key last. By its escaped text it would begin
  // with a backslash (0x5c) and land between B (0x42) and a (0x61).
  m["\xe2\x80\xa8"] = 4;
  EXPECT_EQ(JSONCompact(m), "{\"B\":3,\"a\":{\"y\":2,\"z\":1},\"b\":1,\"\xc3\xa9\":2,\"\\u2028\":4}");

  ordered_json r = ordered_json::object();
  r["id"] = "x";
  r["ok"] = true;
  r["error"] = nullptr;
  r["a"] = ordered_json::array();
  EXPECT_EQ(JSONCompact(r), R"({"id":"x","ok":true,"error":null,"a":[]})");
}

TEST(JSONWriteTest, IndentAndFile) {
  ordered_json v = ordered_json::object();
  v["name"] = "n";
  v["list"] = {1, 2};
  v["empty_list"] = ordered_json::array();
  v["empty_map"] = ordered_json::object();
  v["nested"] = ordered_json::object({{"k", nullptr}});
  const std::string want =
      "{\n"
      "  \"name\": \"n\",\n"
      "  \"list\": [\n"
      "    1,\n"
      "    2\n"
      "  ],\n"
      "  \"empty_list\": [],\n"
      "  \"empty_map\": {},\n"
      "  \"nested\": {\n"
      "    \"k\": null\n"
      "  }\n"
      "}";
  EXPECT_EQ(JSONIndent(v), want);
  EXPECT_EQ(JSONFile(v), want + "\n");
  EXPECT_EQ(JSONFile(json(5)), "5\n");
  EXPECT_EQ(JSONCompact(v), R"({"name":"n","list":[1,2],"empty_list":[],"empty_map":{},"nested":{"k":null}})");
}

TEST(JSONWriteTest, Numbers) {
  struct Case {
    json v;
    std::string want;
  };
  // The lowest int64_t is built by subtraction because its digits alone do not fit a signed
  // literal. Floats drop a zero fraction and take exponent form below 1e-6 and from 1e21 up. The
  // hexadecimal one has the shortest digits 4335449052430564, padded with two zeros to reach its
  // size.
  const Case cases[] = {
      {json(0), "0"},
      {json(-42), "-42"},
      {json(int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {json(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {json(1.0), "1"},
      {json(-0.0), "-0"},
      {json(1.5), "1.5"},
      {json(0.1), "0.1"},
      {json(100.0), "100"},
      {json(1e20), "100000000000000000000"},
      {json(0x1.8110b2d5cc564p+58), "433544905243056400"},
      {json(123456789012345680000.0), "123456789012345680000"},
      {json(-0.00001234), "-0.00001234"},
      {json(1e21), "1e+21"},
      {json(1.5e-7), "1.5e-7"},
      {json(0.000001), "0.000001"},
      {json(123456789.125), "123456789.125"},
      {json(1e-300), "1e-300"},
      {json(std::nan("")), "null"},
      {json(true), "true"},
      {json(nullptr), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONCompact(c.v), c.want);
}

TEST(JSONReadTest, ParsesValues) {
  auto v = ParseJSON(R"( {"a": [1, -2, 3.5, 1e2, true, null, "x\u00e9\ud83d\ude00"], "b": {}} )");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ((*v)["a"][0].get<int64_t>(), 1);
  EXPECT_TRUE((*v)["a"][0].is_number_integer());
  // 1e2 is whole, but its exponent makes it a float; it still prints as 100 below.
  EXPECT_TRUE((*v)["a"][3].is_number_float());
  EXPECT_EQ((*v)["a"][6].get<std::string>(), "x\xc3\xa9\xf0\x9f\x98\x80");
  // Hex escapes are not decoded in raw literals, so those bytes sit in an ordinary literal between
  // two raw ones.
  EXPECT_EQ(JSONCompact(*v), R"({"a":[1,-2,3.5,100,true,null,"x)"
                             "\xc3\xa9\xf0\x9f\x98\x80"
                             R"("],"b":{}})");

  // Invalid UTF-8 and lone surrogates become U+FFFD; the last duplicate wins.
  auto w = ParseJSON("{\"s\":\"a\xff\", \"t\":\"\\ud800x\\udc00\", \"d\":1, \"d\":2}");
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ((*w)["s"], "a\xef\xbf\xbd");
  // The x between the two halves keeps them from forming a pair, so each becomes its own U+FFFD.
  EXPECT_EQ((*w)["t"], "\xef\xbf\xbdx\xef\xbf\xbd");
  EXPECT_EQ((*w)["d"], 2);

  // The first number is the uint64_t maximum and the second is one more. Neither is an error; only
  // 1e400, beyond the range of a double, fails the parse.
  auto big = ParseJSON("[18446744073709551615, 18446744073709551616, 1e400]");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "json: cannot unmarshal number 1e400 into a float64");
  // A number too small for a double reads as zero instead of failing, and the integer above the
  // uint64_t maximum becomes a float.
  auto tiny = ParseJSON("[18446744073709551615, 18446744073709551616, 1e-400]");
  ASSERT_TRUE(tiny);
  EXPECT_TRUE((*tiny)[0].is_number_unsigned());
  EXPECT_TRUE((*tiny)[1].is_number_float());
  EXPECT_EQ((*tiny)[2].get<double>(), 0.0);

  // A repeated key keeps its first place but takes its last value.
  auto ordered = ParseOrderedJSON(R"({"z":1,"a":2,"z":3})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(JSONCompact(*ordered), R"({"z":3,"a":2})");
}

TEST(JSONReadTest, SyntaxErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Text that stops early gets the end-of-input message, even halfway through a literal such as
  // tru; otherwise the message names the first character that does not fit. In 01 the zero is
  // already a complete number, so the 1 counts as text after the value.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto r = ParseJSON(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
    EXPECT_FALSE(IsValidJSON(c.in)) << c.in;
  }
  EXPECT_TRUE(IsValidJSON(" {\"a\":[1,2,{\"b\":null}]} \n"));
}

// The end is the offset just past the first value, with leading white space counted; a missing or
// unclosed value gives nullopt. Brackets and escaped quotes inside strings do not count: in
// {"a":"\"}"} x the brace at 8 is text, the one at 10 closes the object, and the end is 11.
TEST(JSONReadTest, ValueEndIsFoundWithoutParsing) {
  struct Case {
    std::string_view in;
    std::optional<size_t> end;
  } cases[] = {
      {R"( {"a":"}]","b":[1,{"c":2}]} trailing {)", 27},
      {R"({"a":"\"}"} x)", 11},
      {R"([1,[2]],3)", 7},
      {R"(  "a\"b" rest)", 8},
      {"12, 13", 2},
      {"true}", 4},
      {"", std::nullopt},
      {" \t\r\n", std::nullopt},
      {R"({"a":[1,2})", std::nullopt},
      {R"({"a":"})", std::nullopt},
      {R"("open)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONValueEnd(c.in), c.end) << c.in;
}

TEST(JSONReadTest, NestingIsLimited) {
  // 1000 levels are the deepest accepted; one more fails even though the brackets balance.
  std::string ok = std::string(1000, '[') + std::string(1000, ']');
  auto parsed = ParseJSON(ok);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(JSONCompact(*parsed), ok);
  std::string deep = std::string(1001, '[') + std::string(1001, ']');
  auto r = ParseJSON(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "exceeded max depth");
}

TEST(JSONReadTest, AnObjectOrWhatElseTheTextHolds) {
  auto obj = ParseJSONObject(R"( {"a":1} )", "widget");
  ASSERT_TRUE(obj);
  EXPECT_EQ(JSONCompact(*obj), R"({"a":1})");
  for (auto [in, want] : {std::pair<std::string, std::string>{"[1]", "json: cannot unmarshal array into widget"},
                          {"null", "json: cannot unmarshal null into widget"},
                          {"\"x\"", "json: cannot unmarshal string into widget"}}) {
    auto r = ParseJSONObject(in, "widget");
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().Message(), want);
  }
  // Text that does not parse must give ParseJSON's own error, with no mention of the target.
  auto bad = ParseJSONObject("{", "widget");
  ASSERT_FALSE(bad);
  EXPECT_FAILS_WITH(bad, ::pellmorbus::testing::ErrorText(ParseJSON("{")));
}

TEST(JSONStrictTest, RefusesDuplicateKeysAtAnyDepth) {
  struct Case {
    std::string in;
    std::string want;  // empty: accepted
  };
  // A key may recur in separate objects, and a differs from A, but a repeat within one object is
  // refused even with equal values. A wrong closer is reported as its container left unterminated,
  // as in {"a":[1}.
  const Case cases[] = {
      {R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})", ""},
      {R"({"a":1,"a":1})", "duplicate JSON key"},
      {R"({"o":{"k":1,"k":2}})", "duplicate JSON key"},
      {R"({"o":[{"k":1,"j":{"x":1,"x":2}}]})", "duplicate JSON key"},
      {R"({"\u0061":1,"a":2})", "duplicate JSON key"},  // compared after decoding
      {R"({"a":1,"A":2})", ""},
      {R"({"a":1} {"b":2})", "trailing JSON value"},
      {"{\"a\":1}  \n", ""},
      {R"({"a":[1})", "unterminated JSON array"},
      {R"({"a":[1)", "unterminated JSON array"},
      {R"({"a":1])", "unterminated JSON object"},
      {R"({"a":1)", "unterminated JSON object"},
      {R"({1:2})", "object key is not a string"},
      {R"(])", "unexpected JSON delimiter"},
      {R"({"a":})", "unexpected JSON delimiter"},
      {R"({"a":tru})", "invalid character '}' in literal true (expecting 'e')"},
  };
  for (const auto& c : cases) {
    Error err = ValidateUniqueJSONKeys(c.in);
    EXPECT_EQ(err.Message(), c.want) << c.in;
    EXPECT_EQ(ParseJSONStrict(c.in).has_value(), c.want.empty()) << c.in;
  }
}

TEST(JSONRawTest, SplitsTopLevelMembersKeepingRawText) {
  auto r = SplitJSONObjectRaw(R"( {"id" : "req_1", "params":{ "a" : [1, 2] } ,"auth":null,"id":7, "k\u0065y":"\u00e9"} )");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[0].key, "id");
  EXPECT_EQ((*r)[0].raw, R"("req_1")");
  EXPECT_EQ((*r)[1].key, "params");
  EXPECT_EQ((*r)[1].raw, R"({ "a" : [1, 2] })");
  EXPECT_EQ((*r)[2].raw, "null");
  EXPECT_EQ((*r)[3].raw, "7");
  EXPECT_EQ((*r)[4].key, "key");
  EXPECT_EQ((*r)[4].raw, R"("\u00e9")");

  auto empty = SplitJSONObjectRaw("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // null splits into no members, like an empty object, while an array is an error.
  auto null = SplitJSONObjectRaw(" null ");
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->empty());

  auto arr = SplitJSONObjectRaw("[1]");
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().Message(), "json: cannot unmarshal array into object");
  // The text is checked to its end, so a trailing comma, or anything after the object, fails the
  // split.
  auto bad = SplitJSONObjectRaw(R"({"a":1,})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid character '}' looking for beginning of object key string");
  EXPECT_FALSE(SplitJSONObjectRaw(R"({"a":1} x)"));
  EXPECT_FALSE(SplitJSONObjectRaw(R"([1,)"));
  // Invalid UTF-8 inside a raw value is kept as it stood.
  auto raw = SplitJSONObjectRaw("{\"s\":\"\xff\"}");
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)[0].raw, "\"\xff\"");

  EXPECT_EQ(JSONRawKind(" {}"), "object");
  EXPECT_EQ(JSONRawKind("null"), "null");
  EXPECT_EQ(JSONRawKind("-1"), "number");
  EXPECT_EQ(JSONRawKind(""), "");
}

TEST(JSONDecodeTest, TypedFields) {
  json obj = *ParseJSON(
      R"({"s":"x","n":null,"b":true,"i":12,"f":1e3,"frac":1.5,"big":1e19,"l":["a","b"],"bad":[1],"num":5})");
  std::string s = "keep";
  EXPECT_FALSE(JSONDecodeString(obj, "s", s));
  EXPECT_EQ(s, "x");
  // A null or absent member is no error and leaves the target as it was, so s still holds x after
  // both calls. A member of another kind is an error that names the field and the wanted type.
  EXPECT_FALSE(JSONDecodeString(obj, "n", s));
  EXPECT_FALSE(JSONDecodeString(obj, "absent", s));
  EXPECT_EQ(s, "x");
  EXPECT_EQ(JSONDecodeString(obj, "num", s).Message(), "json: cannot unmarshal number into field num of type string");

  bool b = false;
  EXPECT_FALSE(JSONDecodeBool(obj, "b", b));
  EXPECT_TRUE(b);
  EXPECT_EQ(JSONDecodeBool(obj, "s", b).Message(), "json: cannot unmarshal string into field s of type bool");

  int64_t i = 0;
  EXPECT_FALSE(JSONDecodeInt64(obj, "i", i));
  EXPECT_EQ(i, 12);
  // A float is taken when it is whole: 1e3 gives 1000, but 1.5 is refused, and so is 1e19, above
  // the int64_t maximum of about 9.22e18.
  EXPECT_FALSE(JSONDecodeInt64(obj, "f", i));
  EXPECT_EQ(i, 1000);
  EXPECT_EQ(JSONDecodeInt64(obj, "frac", i).Message(), "json: cannot unmarshal number 1.5 into field frac of type int64");
  EXPECT_TRUE(JSONDecodeInt64(obj, "big", i));

  std::vector<std::string> l;
  EXPECT_FALSE(JSONDecodeStrings(obj, "l", l));
  EXPECT_EQ(l, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(JSONDecodeStrings(obj, "bad", l));
  // A null list is accepted and leaves l empty, unlike the string target above, which null did not
  // touch.
  EXPECT_FALSE(JSONDecodeStrings(obj, "n", l));
  EXPECT_TRUE(l.empty());

  std::optional<std::string> o = "old";
  bool present = false;
  // Null and absent both succeed, and present tells them apart: null resets o and sets the flag,
  // while the absent key clears the flag left true by this call.
  EXPECT_FALSE(JSONDecodeOptionalString(obj, "n", o, &present));
  EXPECT_FALSE(o);
  EXPECT_TRUE(present);
  EXPECT_FALSE(JSONDecodeOptionalString(obj, "absent", o, &present));
  EXPECT_FALSE(present);
  EXPECT_FALSE(JSONDecodeOptionalString(obj, "s", o, &present));
  EXPECT_EQ(o, "x");

  EXPECT_EQ(JSONMember(json::array(), "s"), nullptr);
  EXPECT_EQ(JSONKind(json::array()), "array");
}

TEST(JSONDecodeTest, WholeNumbers) {
  EXPECT_EQ(JSONWholeNumber(json(1000)), 1000);
  EXPECT_EQ(JSONWholeNumber(json(1000.0)), 1000);
  EXPECT_EQ(JSONWholeNumber(json(-0.0)), 0);
  // The int64_t maximum is still accepted. One more is refused both as a double and as a uint64_t,
  // and text that looks like a number is not converted.
  EXPECT_EQ(JSONWholeNumber(json(9223372036854775807)), 9223372036854775807);
  EXPECT_FALSE(JSONWholeNumber(json(1.5)));
  EXPECT_FALSE(JSONWholeNumber(json(9223372036854775808.0)));
  EXPECT_FALSE(JSONWholeNumber(json(uint64_t{9223372036854775808u})));
  EXPECT_FALSE(JSONWholeNumber(json("5")));
  EXPECT_FALSE(JSONWholeNumber(json(nullptr)));
}

}  // namespace
}  // namespace base
