/*
 * Checks the slug against a table of inputs and expected texts, and prints the input that failed.
 */
#include "internal/base/ascii_slug.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ASCIISlugTest, JoinsLetterAndDigitRunsWithOneDash) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The last input states its length because a view made from the bare literal would stop at the
  // NUL.
  const Case cases[] = {
      {"", ""},
      {"--__..", ""},
      {"Acme", "acme"},
      {"api.Example.COM:8443", "api-example-com-8443"},
      {"  a  b  ", "a-b"},
      {"a--b__c", "a-b-c"},
      {"caf\xc3\xa9 2", "caf-2"},  // bytes of other characters only separate
      {std::string_view("x\0y", 3), "x-y"},
  };
  for (const Case& c : cases) EXPECT_EQ(ASCIISlug(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base
