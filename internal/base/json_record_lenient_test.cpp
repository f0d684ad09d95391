/*
 * Checks lenient reading by decoding small documents into a record whose members start with
 * recognisable values. A member that still holds its starting value was not overwritten, and the
 * field at the end of the table shows whether reading went on past the failures.
 */
#include "internal/base/json_record_lenient.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace base {
namespace {

// The defaults differ from what a zeroing read would leave (7 rather than 0, true rather than
// false). Only last starts empty, so "read" in it must come from the document.
struct Answer {
  std::string text = "kept";
  int64_t count = 7;
  bool flag = true;
  std::vector<std::string> list{"kept"};
  std::optional<std::string> maybe_text = "kept";
  std::string last;
};

constexpr JSONField<Answer> kAnswerFields[] = {
    {"text", &Answer::text},
    {"count", &Answer::count},
    {"flag", &Answer::flag},
    {"list", &Answer::list},
    {"maybe_text", &Answer::maybe_text},
    {"last", &Answer::last},
};

Answer readLeniently(std::string_view text) {
  Answer a;
  ReadJSONFieldsLenient(nlohmann::json::parse(text), a, kAnswerFields);
  return a;
}

// A field that does not decode keeps its value and stops nothing: the field
// after it (and "last" at the end) is still read.
TEST(JSONRecordLenientTest, AFailingFieldKeepsItsValueAndTheRestIsRead) {
  struct Case {
    const char* name;
    const char* doc;
    Answer want;
  };
  const Answer kept;
  // Builds an expected record: the defaults, last as read, then the changes the case names.
  // Whatever a case leaves out is thereby expected to keep its default.
  auto with = [&](auto set) {
    Answer a = kept;
    a.last = "read";
    set(a);
    return a;
  };
  // maybe_text is reset wherever its key is absent or null, but stays "kept" when the value is of
  // another kind. In the last case the list fails at its second element and must not be left
  // holding just "a".
  const Case cases[] = {
      {"every field of its kind",
       R"({"text":"t","count":5.0,"flag":false,"list":["a","b"],"maybe_text":"m","last":"read"})",
       with([](Answer& a) {
         a.text = "t";
         a.count = 5;
         a.flag = false;
         a.list = {"a", "b"};
         a.maybe_text = "m";
       })},
      {"absent fields and unknown keys", R"({"other":1,"last":"read"})", with([](Answer& a) { a.maybe_text.reset(); })},
      {"nulls", R"({"text":null,"count":null,"flag":null,"list":null,"maybe_text":null,"last":"read"})",
       with([](Answer& a) {
         // A null clears a list, while text, count and flag keep their values on null.
         a.list.clear();
         a.maybe_text.reset();
       })},
      {"values of another kind", R"({"text":1,"count":"5","flag":"yes","list":"a","maybe_text":2,"last":"read"})",
       with([](Answer&) {})},
      {"a fraction and a list with a number", R"({"count":1.5,"list":["a",1],"last":"read"})",
       with([](Answer& a) { a.maybe_text.reset(); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer got = readLeniently(c.doc);
    EXPECT_EQ(got.text, c.want.text);
    EXPECT_EQ(got.count, c.want.count);
    EXPECT_EQ(got.flag, c.want.flag);
    EXPECT_EQ(got.list, c.want.list);
    EXPECT_EQ(got.maybe_text, c.want.maybe_text);
    EXPECT_EQ(got.last, c.want.last);
  }
}

TEST(JSONRecordLenientTest, ADocumentThatIsNotAnObjectHasEveryFieldAbsent) {
  // No member can be looked up in these values, so each field takes the path of an absent key and
  // no error arises.
  for (const char* doc : {"[1,2]", "\"text\"", "null", "3"}) {
    SCOPED_TRACE(doc);
    Answer got = readLeniently(doc);
    EXPECT_EQ(got.text, "kept");
    EXPECT_EQ(got.count, 7);
    EXPECT_TRUE(got.flag);
    EXPECT_EQ(got.list, std::vector<std::string>{"kept"});
    EXPECT_EQ(got.maybe_text, std::nullopt);  // absent: an optional reads as unset
    EXPECT_EQ(got.last, "");
  }
}

}  // namespace
}  // namespace base
