/*
 * Exercises the text format purely in memory, with no file, lock or permission involved. Apart
 * from the tests of single strings, the cases go through the parser without validation, so results
 * that validation would refuse, such as version 0, count as successes here. Errors are mostly
 * compared as whole messages, and the writer's output is compared byte for byte and then fed back
 * through the parser.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/pellmorbus/home/accounts_registry.h"
#include "internal/testing/result.h"

namespace pellmorbus::detail {
namespace {

TEST(RegistryTOML, ParsesTablesCommentsAndCRLF) {
  // Mixes CRLF and LF endings, pads the section name with spaces and leaves the last line without
  // a line feed. `+1` must read as 1.
  std::string text =
      "# saved accounts\r\n"
      "schema_version = +1\r\n"
      "active = \"work\" # trailing comment\n"
      "legacy_ferlins_adoption_id = \"old\"\n"
      "\n"
      "[ principals.work ]\n"
      "origin = \"https://a.example\"\n"
      "account = \"ag_1\"\n"
      "home = \"~/h#1\"   # comment after the quote\n"
      "home = \"~/h \\\"2\\\" \\u00e9\"\n"
      "[principals.default]\n"
      "origin = \"https://b.example\"";
  auto reg = parsePrincipalRegistryTOML(text);
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_EQ(reg->SchemaVersion, 1);
  EXPECT_EQ(reg->Active, "work");
  ASSERT_TRUE(reg->Accounts);
  ASSERT_EQ(reg->Accounts->size(), 2u);
  const auto& work = reg->Accounts->at("work");
  EXPECT_EQ(work.Origin, "https://a.example");
  EXPECT_EQ(work.Account, "ag_1");
  // The overwritten `~/h#1` line still has a job: if its `#` were taken for a comment, the quote
  // would be left open and the parse would fail.
  EXPECT_EQ(work.Home, "~/h \"2\" \xc3\xa9");  // the last value wins
  // A missing key leaves the field empty; filling in a home is done by validation.
  EXPECT_EQ(reg->Accounts->at("default").Home, "");
}

TEST(RegistryTOML, EmptyFileIsVersionZeroWithEmptyTable) {
  auto reg = parsePrincipalRegistryTOML("");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->SchemaVersion, 0);
  ASSERT_TRUE(reg->Accounts);
  EXPECT_TRUE(reg->Accounts->empty());
}

TEST(RegistryTOML, DecodeErrorsNameTheLine) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"schema_version = 1\n[principals.x", "line 2 has an unterminated section"},
      {"\n\n[principals.x] extra", "line 3 has an unterminated section"},
      {"[principals]", "line 1 has an unknown section"},
      {"[[principals.x]]", "line 1 has an unknown section"},
      {"[other.x]", "line 1 has an unknown section"},
      {"[principals.]", "line 1 has an invalid account name"},
      {"[principals.-x]", "line 1 has an invalid account name"},
      {"[principals.\"x\"]", "line 1 has an invalid account name"},
      {"[principals." + std::string(81, 'a') + "]", "line 1 has an invalid account name"},
      {"[principals.a]\n# c\n[principals.a]", "line 3 repeats account \"a\""},
      {"schema_version 1", "line 1 must contain ="},
      {"active = work", "line 1 has an invalid active value"},
      {"active = 'work'", "line 1 has an invalid active value"},
      {"active = \"a\"b\"", "line 1 has an invalid active value"},
      {"active = \"\\q\"", "line 1 has an invalid active value"},
      {"schema_version = \"1\"", "line 1 has an invalid schema_version"},
      {"schema_version = 1.0", "line 1 has an invalid schema_version"},
      {"schema_version = +-1", "line 1 has an invalid schema_version"},
      {"schema_version = 99999999999999999999", "line 1 has an invalid schema_version"},
      {"legacy_ferlins_adoption_id = 3", "line 1 has an invalid legacy_ferlins_adoption_id"},
      {"color = \"x\"", "line 1 has an unknown key \"color\""},
      // Damaged bytes are shown escaped, and a long run of them cut.
      {"\x8f\x1b]0;x\x07 = 1", "line 1 has an unknown key \"\\x8f\\x1b]0;x\\a\""},
      {std::string(5000, '\x1b') + " = 1",
       "line 1 has an unknown key \"" + [] {
         // Each 0x1b byte is shown as the four characters `\x1b`, so the 40 bytes kept from the
         // key need 40 copies of it.
         std::string shown;
         for (int i = 0; i < 40; ++i) shown += "\\x1b";
         return shown;
       }() + "\" (the first 40 of 5000 bytes)"},
      {"[principals.a]\n" + std::string(300, 'k') + " = \"x\"",
       "line 2 has an unknown account key \"" + std::string(40, 'k') + "\" (the first 40 of 300 bytes)"},
      {"[principals.a]\norigin = 3", "line 2 has an invalid string"},
      {"[principals.a]\nbogus = 3", "line 2 has an invalid string"},
      {"[principals.a]\nbogus = \"x\"", "line 2 has an unknown account key \"bogus\""},
      {"[principals.a]\nactive = \"x\"", "line 2 has an unknown account key \"active\""},
      {"[principals.a]\norigin = \"x\" y", "line 2 has an invalid string"},
  };
  for (const auto& c : cases) {
    auto reg = parsePrincipalRegistryTOML(c.text);
    // Leaves the test at once if a case parses, because the next line may ask for the error only
    // when there is one.
    ASSERT_FALSE(reg) << c.text;
    EXPECT_EQ(reg.error().Message(), c.message) << c.text;
  }
}

TEST(RegistryTOML, OverlongLineFailsTheRead) {
  // The two bytes of `# ` bring the line to 65538, over the limit of 65536. It is all comment,
  // which shows that the length is checked before comments are cut.
  std::string text = "# " + std::string(kPrincipalRegistryMaxLine, 'x') + "\n";
  auto reg = parsePrincipalRegistryTOML(text);
  ASSERT_FALSE(reg);
  EXPECT_NE(reg.error().Message().find("line 1"), std::string::npos);
}

TEST(RegistryTOML, EncodesByteExactAndReadsBack) {
  principalTable table;
  // Inserted in a different order from the one expected below, which follows name bytes: `Z`, then
  // `d`, then `w`.
  table["work"] = {"https://a.example", "ag_1", "~/.pellmor-io/principals/w"};
  table["Zed"] = {"https://b.example", "", "/tmp/z"};
  // Gathers the awkward bytes in one value: quote, backslash, tab, control bytes, a byte that is
  // not valid UTF-8, and U+2028. These are escaped on output, while the accented letter and the
  // `#` stay as they are.
  table["default"] = {"https://p.example", "we\"ird\\\t\x01\x7f\xff\xe2\x80\xa8 \xc3\xa9#",
                      "~/.pellmor-io"};
  std::string text = encodePrincipalRegistryTOML(1, "work", table);
  EXPECT_EQ(text,
            "schema_version = 1\n"
            "active = \"work\"\n"
            "\n"
            "[principals.Zed]\n"
            "origin = \"https://b.example\"\n"
            "account = \"\"\n"
            "home = \"/tmp/z\"\n"
            "\n"
            "[principals.default]\n"
            "origin = \"https://p.example\"\n"
            "account = \"we\\\"ird\\\\\\t\\x01\\x7f\\xff\\u2028 \xc3\xa9#\"\n"
            "home = \"~/.pellmor-io\"\n"
            "\n"
            "[principals.work]\n"
            "origin = \"https://a.example\"\n"
            "account = \"ag_1\"\n"
            "home = \"~/.pellmor-io/principals/w\"\n");
  // Read without validation, whose normalization could change fields and hide a fault in the
  // format itself.
  auto back = parsePrincipalRegistryTOML(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->SchemaVersion, 1);
  EXPECT_EQ(back->Active, "work");
  EXPECT_EQ(*back->Accounts, table);
  // Encoding the parsed result again must give the same text, so repeated saves do not make the
  // file drift.
  EXPECT_EQ(encodePrincipalRegistryTOML(back->SchemaVersion, back->Active, *back->Accounts), text);
}

TEST(RegistryTOML, ParseTOMLString) {
  // Covers four numeric escapes: hex 41 and octal 101 are both `A`, and the two Unicode forms
  // become UTF-8 of two and four bytes.
  EXPECT_EQ(parseTOMLString("\"a\\x41\\101\\u00e9\\U0001F600\"").value(),
            "aAA\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_FAILS_WITH(parseTOMLString("'a'"), "expected a quoted string");
  EXPECT_FAILS_WITH(parseTOMLString("\""), "expected a quoted string");
  // `\'` is no valid escape inside double quotes. Only the failure is checked, since this refusal
  // comes from `base::Unquote` and not from the check of the outer quotes.
  EXPECT_FALSE(parseTOMLString("\"\\'\""));
}

}  // namespace
}  // namespace pellmorbus::detail
