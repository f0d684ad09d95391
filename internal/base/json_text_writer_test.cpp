/*
 * Runs chains of writer calls and compares the string they build with the library's own dump of
 * the same value. Each case pairs a callback with an ordered_json, whose kept insertion order lets
 * the texts match member for member. The strings avoid <, > and &, which the writer escapes and
 * dump leaves as they are.
 */
#include "internal/base/json_text_writer.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

// Every shape the writer's commas must get right, against the text the json
// library encodes the same value to.
TEST(JSONTextWriterTest, CommasAndNestingMatchTheCompactEncoding) {
  struct Case {
    const char* name;
    std::function<void(JSONTextWriter&)> write;
    nlohmann::ordered_json want;
  };
  const Case cases[] = {
      {"empty object", [](JSONTextWriter& w) { w.BeginObject().EndObject(); }, nlohmann::ordered_json::object()},
      {"empty array", [](JSONTextWriter& w) { w.BeginArray().EndArray(); }, nlohmann::ordered_json::array()},
      {"members of each kind",
       [](JSONTextWriter& w) {
         w.BeginObject().Key("s").String("a\"b\n").Key("n").Int(-7).Key("t").Bool(true).Key("r").Raw("null");
         w.EndObject();
       },
       {{"s", "a\"b\n"}, {"n", -7}, {"t", true}, {"r", nullptr}}},
      {"nested, with members after the nested ones",
       [](JSONTextWriter& w) {
         w.BeginObject().Key("a").BeginArray().String("x").BeginObject().EndObject().BeginArray().EndArray();
         // The 1 follows two empty containers and needs a comma, which close arranges by clearing
         // first_.
         w.Int(1).EndArray().Key("o").BeginObject().Key("k").String("v").EndObject().Key("z").Bool(false);
         w.EndObject();
       },
       {{"a", {"x", nlohmann::ordered_json::object(), nlohmann::ordered_json::array(), 1}},
        {"o", {{"k", "v"}}},
        {"z", false}}},
      {"literal keys among escaped ones",
       [](JSONTextWriter& w) {
         // The key holding a quote goes through Key, because LiteralKey refuses it at compile
         // time.
         w.BeginObject().LiteralKey("first_key").Int(1).Key("a\"b").Bool(true).LiteralKey("x.y-z~").BeginArray();
         w.EndArray().LiteralKey("").Raw("null").EndObject();
       },
       {{"first_key", 1}, {"a\"b", true}, {"x.y-z~", nlohmann::ordered_json::array()}, {"", nullptr}}},
  };
  for (const Case& c : cases) {
    std::string out;
    // Each case needs a fresh writer, since first_ and after_key_ carry over between calls.
    JSONTextWriter w(out);
    c.write(w);
    EXPECT_EQ(out, c.want.dump()) << c.name;
  }
}

}  // namespace
}  // namespace base
