/*
 * Parses small documents and reads the member k from each, expecting text only where k is a string
 * at the top level.
 */
#include "internal/base/json_string_member.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(JSONStringMemberTest, OnlyAStringMemberGivesText) {
  struct Case {
    const char* doc;
    const char* want;
  };
  // Of two nested k members only the outer one counts, and its value is an object, so the result
  // is empty.
  const Case cases[] = {
      {R"({"k":"text"})", "text"},
      {R"({"k":""})", ""},
      {R"({"k":" spaced "})", " spaced "},
      {R"({"other":"text"})", ""},
      {R"({"k":null})", ""},
      {R"({"k":7})", ""},
      {R"({"k":true})", ""},
      {R"({"k":["text"]})", ""},
      {R"({"k":{"k":"text"}})", ""},
      {R"(["k","text"])", ""},
      {R"("text")", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JSONStringMember(nlohmann::json::parse(c.doc), "k"), c.want) << c.doc;
  }
}

}  // namespace
}  // namespace base
