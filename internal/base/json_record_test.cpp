/*
 * Checks strict table-driven reading and writing, mostly by comparing whole JSON texts. One record
 * type goes through two tables, with and without omission of empty fields, and a second covers the
 * remaining field kinds. Several read tests write the decoded record out again, so a single text
 * comparison covers all its members.
 */
#include "internal/base/json_record.h"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"

namespace base {
namespace {

// The members stand in the same order as the table rows, and the tests' designated initialisers
// depend on that declaration order. The uint32 and optional time kinds are left to WideRecord.
struct TableRecord {
  std::string text;
  bool flag = false;
  int small = 0;
  int64_t count = 0;
  uint64_t sequence = 0;
  std::vector<std::string> list;
  std::optional<std::string> maybe_text;
  std::optional<int64_t> maybe_count;
  std::optional<bool> maybe_flag;
  std::optional<std::vector<std::string>> maybe_list;
  TimePoint at{};
};

constexpr JSONField<TableRecord> kKeptFields[] = {
    {"text", &TableRecord::text},
    {"flag", &TableRecord::flag},
    {"small", &TableRecord::small},
    {"count", &TableRecord::count},
    {"sequence", &TableRecord::sequence},
    {"list", &TableRecord::list},
    {"maybe_text", &TableRecord::maybe_text},
    {"maybe_count", &TableRecord::maybe_count},
    {"maybe_flag", &TableRecord::maybe_flag},
    {"maybe_list", &TableRecord::maybe_list},
    {"at", &TableRecord::at},
};

// Same keys and order as kKeptFields, so a record with nothing empty must give the same text
// through both tables. The time is also strict here, which the parse failure test below uses.
constexpr JSONField<TableRecord> kOmittedFields[] = {
    {"text", &TableRecord::text, kJSONOmitEmpty},
    {"flag", &TableRecord::flag, kJSONOmitEmpty},
    {"small", &TableRecord::small, kJSONOmitEmpty},
    {"count", &TableRecord::count, kJSONOmitEmpty},
    {"sequence", &TableRecord::sequence, kJSONOmitEmpty},
    {"list", &TableRecord::list, kJSONOmitEmpty},
    {"maybe_text", &TableRecord::maybe_text, kJSONOmitEmpty},
    {"maybe_count", &TableRecord::maybe_count, kJSONOmitEmpty},
    {"maybe_flag", &TableRecord::maybe_flag, kJSONOmitEmpty},
    {"maybe_list", &TableRecord::maybe_list, kJSONOmitEmpty},
    {"at", &TableRecord::at, kJSONOmitEmpty | kJSONStrictTime},
};

std::string Written(const TableRecord& r, std::span<const JSONField<TableRecord>> fields) {
  // Starting from an object matters when every field is left out: a null document would stay null
  // and be written as null, not {}.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  WriteJSONFields(doc, r, fields);
  return JSONCompact(doc);
}

TEST(JSONRecordTest, WritesEveryKindInTableOrderLeavingOutOnlyWhatTheTableSays) {
  TableRecord empty;
  // Without the omit flag, unset optionals become null, while an empty list becomes [] and the
  // zero time is written as the epoch.
  EXPECT_EQ(Written(empty, kKeptFields),
            R"({"text":"","flag":false,"small":0,"count":0,"sequence":0,"list":[],"maybe_text":null,)"
            R"("maybe_count":null,"maybe_flag":null,"maybe_list":null,"at":"1970-01-01T00:00:00Z"})");
  EXPECT_EQ(Written(empty, kOmittedFields), "{}");
  // Set optionals are written even when their value is empty.
  TableRecord set{.text = "a<b", .flag = true, .small = -2, .count = int64_t{1} << 40,
                  .sequence = 18446744073709551615u, .list = {"x"}, .maybe_text = "", .maybe_count = 0,
                  .maybe_flag = false, .maybe_list = std::vector<std::string>{},
                  .at = *ParseRFC3339("2026-01-02T03:04:05.5Z")};
  // The count is 2^40, too large for 32 bits, and the sequence is 2^64-1, which would come out as
  // -1 if it passed through a signed type. The fraction .5 is written without padding.
  const std::string want = R"({"text":"a\u003cb","flag":true,"small":-2,"count":1099511627776,)"
                           R"("sequence":18446744073709551615,"list":["x"],"maybe_text":"","maybe_count":0,)"
                           R"("maybe_flag":false,"maybe_list":[],"at":"2026-01-02T03:04:05.5Z"})";
  EXPECT_EQ(Written(set, kKeptFields), want);
  EXPECT_EQ(Written(set, kOmittedFields), want);
}

TEST(JSONRecordTest, ReadsAsTheDecodeHelpersDoAndNamesTheFirstBadField) {
  // Parses and reads in one step, passing on the error of whichever fails. Each call starts from a
  // fresh record, so members not read show their defaults.
  auto read = [](std::string_view text, std::span<const JSONField<TableRecord>> fields,
                 JSONFieldErrors errors = JSONFieldErrors::kUnmarshal) -> Result<TableRecord> {
    auto doc = ParseJSON(text);
    if (!doc) return std::unexpected(doc.error());
    TableRecord r;
    if (Error err = ReadJSONFields(*doc, r, fields, errors)) return std::unexpected(err);
    return r;
  };
  // The 3.0 is accepted for an int because its value is whole, and 03:04:05+01:00 comes back as
  // 02:04:05Z. The key "unknown" is ignored, since only the keys of the table are looked up.
  auto all = read(R"({"text":"t","flag":true,"small":3.0,"count":-4,"sequence":5,"list":["a","b"],
                      "maybe_text":"m","maybe_count":6,"maybe_flag":false,"maybe_list":["c"],
                      "at":"2026-01-02T03:04:05+01:00","unknown":{}})",
                  kKeptFields);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_EQ(Written(*all, kKeptFields),
            R"({"text":"t","flag":true,"small":3,"count":-4,"sequence":5,"list":["a","b"],"maybe_text":"m",)"
            R"("maybe_count":6,"maybe_flag":false,"maybe_list":["c"],"at":"2026-01-02T02:04:05Z"})");
  auto nulls = read(R"({"text":null,"list":null,"maybe_text":null,"maybe_list":null,"at":null})", kKeptFields);
  ASSERT_TRUE(nulls.has_value());
  // Writing through the omitting table gives {} only if every member is still empty or unset, so
  // this one comparison checks them all.
  EXPECT_EQ(Written(*nulls, kOmittedFields), "{}");
  auto not_object = read("[1]", kKeptFields);
  ASSERT_TRUE(not_object.has_value());
  EXPECT_EQ(Written(*not_object, kOmittedFields), "{}");
  auto lenient_time = read(R"({"at":"soon"})", kKeptFields);
  ASSERT_TRUE(lenient_time.has_value());
  EXPECT_EQ(lenient_time->at, TimePoint{});

  struct Refusal {
    std::string_view input;
    std::string_view error;
  };
  // The error for 1.5 names int64 although the member is an int, because the fraction is refused
  // before the narrowing check. A bad list element is reported with the element type, a value that
  // is no list with []string. In the last row the time comes first in the document, but text is
  // first in the table and its error ends the read.
  const Refusal refusals[] = {
      {R"({"text":1})", "json: cannot unmarshal number into field text of type string"},
      {R"({"flag":"yes"})", "json: cannot unmarshal string into field flag of type bool"},
      {R"({"small":1.5})", "json: cannot unmarshal number 1.5 into field small of type int64"},
      {R"({"count":"1"})", "json: cannot unmarshal string into field count of type int64"},
      {R"({"sequence":-1})", "json: cannot unmarshal number into field sequence of type uint64"},
      {R"({"list":["a",2]})", "json: cannot unmarshal number into field list of type string"},
      {R"({"maybe_list":"a"})", "json: cannot unmarshal string into field maybe_list of type []string"},
      {R"({"maybe_flag":0})", "json: cannot unmarshal number into field maybe_flag of type bool"},
      {R"({"at":"soon","text":1})", "json: cannot unmarshal number into field text of type string"},
  };
  for (const auto& r : refusals) {
    auto got = read(r.input, kKeptFields);
    ASSERT_FALSE(got.has_value()) << r.input;
    EXPECT_EQ(got.error().Message(), r.error) << r.input;
  }
  // The same input passed above through kKeptFields; only the strict flag of this table makes it
  // fail.
  auto strict = read(R"({"at":"soon"})", kOmittedFields);
  ASSERT_FALSE(strict.has_value());
  EXPECT_NE(strict.error().Message().find("cannot parse"), std::string::npos) << strict.error().Message();
  // With kWrongType the message keeps the key but neither the kind found nor the kind expected.
  auto wrong = read(R"({"maybe_count":true})", kKeptFields, JSONFieldErrors::kWrongType);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "json: cannot decode field \"maybe_count\": wrong type");
}

struct WideRecord {
  uint32_t id = 0;
  TimePoint at{};
  std::optional<TimePoint> seen;
};

// The flag changes only how times are written. Reading still takes a time with no fraction, as the
// document with "seen" below shows.
constexpr JSONField<WideRecord> kWideFields[] = {
    {"id", &WideRecord::id},
    {"at", &WideRecord::at, kJSONBusTime},
    {"seen", &WideRecord::seen, kJSONBusTime},
};

TEST(JSONRecordTest, NarrowNumbersAndOptionalTimesKeepTheirRange) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  // The id is 2^32-1, the largest uint32, and must not turn negative on the way out. The optional
  // time stays unset, so it is written as null.
  WideRecord w{.id = 4294967295u, .at = *ParseRFC3339("2026-01-02T03:04:05Z")};
  WriteJSONFields(doc, w, kWideFields);
  EXPECT_EQ(JSONCompact(doc), R"({"id":4294967295,"at":"2026-01-02T03:04:05.000000000Z","seen":null})");
  auto read = [](std::string_view text) -> Result<WideRecord> {
    auto parsed = ParseJSON(text);
    if (!parsed) return std::unexpected(parsed.error());
    WideRecord r;
    if (Error err = ReadJSONFields(*parsed, r, kWideFields)) return std::unexpected(err);
    return r;
  };
  auto back = read(R"({"id":7,"seen":"2026-01-02T03:04:05Z"})");
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->id, 7u);
  ASSERT_TRUE(back->seen.has_value());
  EXPECT_EQ(*back->seen, *ParseRFC3339("2026-01-02T03:04:05Z"));
  // These lie one step outside each end of the range, 0 to 4294967295.
  for (std::string_view bad : {R"({"id":-1})", R"({"id":4294967296})"}) {
    auto got = read(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_NE(got.error().Message().find("of type uint32"), std::string::npos) << got.error().Message();
  }
  // An int field past int's range is refused, never narrowed (4294967297
  // would otherwise read as 1).
  for (std::string_view bad : {R"({"small":4294967297})", R"({"small":-2147483649})"}) {
    auto parsed = ParseJSON(bad);
    ASSERT_TRUE(parsed.has_value());
    TableRecord r;
    Error err = ReadJSONFields(*parsed, r, kKeptFields);
    EXPECT_NE(err.Message().find("of type int"), std::string::npos) << bad << ": " << err.Message();
  }
  // The lowest int itself is still accepted, so together with -2147483649 above this fixes the
  // lower limit exactly.
  auto smallest = ParseJSON(R"({"small":-2147483648})");
  ASSERT_TRUE(smallest.has_value());
  TableRecord edge;
  // An Error tests as true when it holds a failure, so false means the read succeeded.
  EXPECT_FALSE(ReadJSONFields(*smallest, edge, kKeptFields));
  EXPECT_EQ(edge.small, std::numeric_limits<int>::min());
}

}  // namespace
}  // namespace base
