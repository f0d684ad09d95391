#include "internal/pellmorsync/engine/path_allocation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"

#include "internal/pellmorsync/engine/case_fold.h"
#include "internal/pellmorsync/engine/config.h"

namespace pellmorsync::detail {
namespace {

using ::testing::ElementsAre;

snapshotRow Doc(std::string id, std::string name, std::string section = "my-files",
                std::optional<std::string> parent = std::nullopt) {
  return snapshotRow{.VisibleInstanceID = std::move(id), .Section = std::move(section), .Kind = "document",
                     .Name = std::move(name), .ParentVisibleInstance = std::move(parent)};
}
snapshotRow Folder(std::string id, std::string name, std::string section = "my-files",
                   std::optional<std::string> parent = std::nullopt) {
  snapshotRow row = Doc(std::move(id), std::move(name), std::move(section), std::move(parent));
  row.Kind = "folder";
  return row;
}

TEST(PathAllocationTest, SameNamesGetStableSuffixes) {
  auto paths = allocatePathsWithReserved("/r", {Doc("b", "plan"), Doc("a", "Plan"), Doc("c", "PLAN")});
  EXPECT_EQ(paths["a"], "/r/My Files/Plan.md");
  EXPECT_EQ(paths["b"], "/r/My Files/plan-" + shortStableSuffix("b") + ".md");
  EXPECT_EQ(paths["c"], "/r/My Files/PLAN-" + shortStableSuffix("c") + ".md");

  // A third whose suffix form is taken gets -2, then -3.
  usedKeySet used;
  EXPECT_EQ(uniquePath("/d", "x.md", "id", used), "/d/x.md");
  EXPECT_EQ(uniquePath("/d", "X.md", "id", used), "/d/X-" + shortStableSuffix("id") + ".md");
  EXPECT_EQ(uniquePath("/d", "x.md", "id", used), "/d/x-" + shortStableSuffix("id") + "-2.md");
  EXPECT_EQ(uniquePath("/d", "x.md", "id", used), "/d/x-" + shortStableSuffix("id") + "-3.md");

  // Composed and precomposed accents share a key; so do the root's own names.
  EXPECT_EQ(canonicalKey("/r/Caf\xC3\xA9.md"), canonicalKey("/r/cafe\xCC\x81.MD"));
  EXPECT_EQ(canonicalKey("/r//a/../Stra\xC3\x9F" "e"), "/r/stra\xC3\x9F" "e");  // full mapping keeps sharp s lower
  EXPECT_EQ(canonicalKey("/r/\xC4\xB0"), "/r/i\xCC\x87");  // dotted capital I, full lower-case mapping
  EXPECT_EQ(canonicalKey("\xff\xfe"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // one replacement per invalid byte
  auto root_names = allocatePathsWithReserved("/r", {Doc("a", "readme", "team-wiki")},
                                              {{"/r/Team Wiki/README.md", "other"}});
  EXPECT_EQ(root_names["a"], "/r/Team Wiki/readme-" + shortStableSuffix("a") + ".md");
}

TEST(PathAllocationTest, CaseMappingsOfTheUnicodeLibrary) {
  // Full mappings in the root locale: a final sigma stays final, one rune
  // can become two, a long text outgrows the first buffer.
  EXPECT_EQ(lowerRootLocale("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
  EXPECT_EQ(lowerRootLocale("I\xC4\xB0"), "ii\xCC\x87");
  std::string many;
  for (int i = 0; i < 200; ++i) many += "\xC4\xB0";
  std::string many_lower;
  for (int i = 0; i < 200; ++i) many_lower += "i\xCC\x87";
  EXPECT_EQ(lowerRootLocale(many), many_lower);
  EXPECT_EQ(lowerRootLocale("Cafe\xCC\x81"), "cafe\xCC\x81");                      // not normalised
  EXPECT_EQ(lowerRootLocale("Cafe\xCC\x81", /*nfc=*/true), "caf\xC3\xA9");          // normalised
  EXPECT_EQ(lowerRootLocale(""), "");

  // Simple mappings, rune by rune.
  EXPECT_EQ(simpleLower(U'\u0130'), U'i');
  EXPECT_EQ(simpleUpper(U'\u00DF'), U'\u00DF');  // sharp s has no one-rune upper case
  EXPECT_EQ(simpleUpper(U'\u01C6'), U'\u01C4');
  struct Fold {
    std::string a, b;
    bool equal;
  };
  for (const Fold& c : std::vector<Fold>{{"Kelvin \xE2\x84\xAA", "kelvin k", true},
                                         {"Stra\xC3\x9F" "e", "STRASSE", false},
                                         {"\xC7\x85", "\xC7\x86", true},
                                         {"abc", "ab", false},
                                         {"\xff", "\xEF\xBF\xBD", true}}) {
    EXPECT_EQ(equalFoldSimple(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

TEST(PathAllocationTest, NamesAreMadeSafe) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {" .. . ", "Untitled"},
      {"/", "-"},
      {"a<b>c:d\"e\\f|g?h*i\x01j\x7f", "a-b-c-d-e-f-g-h-i-j\x7f"},
      {"\xff<", "\xff-"},
      {"CON", "CON-"},
      {"con.md", "con-.md"},
      {"aux.tar.gz", "aux-.tar.gz"},
      {"Com\xC2\xB9", "Com\xC2\xB9-"},
      {"console", "console"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeComponent(c.in), c.want) << c.in;
  EXPECT_EQ(sanitizeComponent(std::string(300, 'a')), std::string(120, 'a'));
  std::string cut_then_trimmed(122, 'a');
  cut_then_trimmed[119] = ' ';
  cut_then_trimmed[120] = '.';
  EXPECT_EQ(sanitizeComponent(cut_then_trimmed), std::string(119, 'a'));
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xE2\x82\xAC";  // 100 three-byte characters
  EXPECT_EQ(sanitizeComponent(wide), wide.substr(0, 198));
  EXPECT_EQ(ensureMarkdownName("Plan.MD"), "Plan.MD");
  EXPECT_EQ(ensureMarkdownName("Plan.txt"), "Plan.txt.md");
  EXPECT_EQ(ensureMarkdownName("con.md"), "con-.md");
  EXPECT_EQ(ensureMarkdownName(" "), "Untitled.md");
}

// Every temporary name made beside a document fits the file system's name
// limit: long multi-byte titles are cut in bytes, on a character boundary,
// with any collision suffix counted.
TEST(PathAllocationTest, DocumentNamesLeaveRoomForTheirTemporaryNames) {
  char tmpl[] = "/tmp/pellmor-names-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The longest stage and removal names the installer can make of a name.
  auto longestTemporary = [](const std::string& name) {
    return "." + name + ".op_12345678.4194304-1234567890123456789-32.swap.remove-4194304-1234567890123456789-7";
  };
  struct Unit {
    const char* what;
    std::string text;  // one character (a whole cluster)
  };
  const Unit units[] = {
      {"ascii", "a"},
      {"two-byte", "\xC3\xA9"},
      {"three-byte", "\xE6\xBC\xA2"},
      {"four-byte", "\xF0\x9F\x98\x80"},
      {"combining", "e\xCC\x81"},
      {"zwj emoji", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"},
      {"modified emoji", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"},
  };
  for (const Unit& u : units) {
    for (size_t bytes = 1; bytes <= 255; ++bytes) {
      if (bytes % u.text.size() != 0) continue;
      std::string title;
      while (title.size() < bytes) title += u.text;
      SCOPED_TRACE(std::string(u.what) + " " + std::to_string(bytes) + " bytes");
      std::string name = ensureMarkdownName(title);
      ASSERT_LE(name.size(), kMaxDocumentNameBytes);
      ASSERT_TRUE(name.ends_with(".md"));
      std::string stem = name.substr(0, name.size() - 3);
      EXPECT_TRUE(base::ValidUTF8(stem));
      EXPECT_TRUE(title.starts_with(stem));
      EXPECT_EQ(stem.size() % u.text.size(), 0u) << "cut inside a character";
      // The collision forms fit as well.
      usedKeySet used;
      std::vector<std::string> forms;
      for (int i = 0; i < 3; ++i) forms.push_back(uniquePath(dir, name, "vi_long", used, kMaxDocumentNameBytes));
      for (const std::string& path : forms) {
        std::string base = path.substr(dir.size() + 1);
        ASSERT_LE(base.size(), kMaxDocumentNameBytes) << base;
        EXPECT_TRUE(base::ValidUTF8(base));
        std::string temp = dir + "/" + longestTemporary(base);
        int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        ASSERT_GE(fd, 0) << "cannot create " << temp.size() - dir.size() - 1 << "-byte temporary name";
        ::close(fd);
        ::unlink(temp.c_str());
      }
      EXPECT_EQ(used.size(), 3u);
    }
  }
  ::rmdir(dir.c_str());
}

TEST(PathAllocationTest, SectionsFoldersAndOrphans) {
  std::vector<snapshotRow> rows = {
      Folder("f1", "Projects"),
      Doc("d1", "Plan", "my-files", "f1"),
      Folder("f2", "Inner", "my-files", "f1"),
      Doc("d2", "Deep", "my-files", "f2"),
      Doc("orphan", "Lost", "my-files", "missing"),
      Doc("ferl", "Brain", "retired-ferlins-brains"),
      Doc("w1", "Wiki Home", "team-wiki"),
      Folder("sf", "Shared folder", "shared-with-me"),
      Doc("s1", "Shared doc", "shared-with-me"),
      Doc("s2", "From team", "shared-with-me"),
      Doc("s3", "Dots", "shared-with-me"),
      Doc("s4", "Blank", "shared-with-me"),
  };
  rows[9].SourceLabel = "Team: Alpha";
  rows[10].SourceLabel = "...";
  rows[11].SourceLabel = " ";
  auto paths = allocatePathsWithReserved("/r", rows);
  EXPECT_EQ(paths["f1"], "/r/My Files/Projects");
  EXPECT_EQ(paths["d1"], "/r/My Files/Projects/Plan.md");
  EXPECT_EQ(paths["d2"], "/r/My Files/Projects/Inner/Deep.md");
  EXPECT_EQ(paths["orphan"], "/r/My Files/Lost.md");
  EXPECT_EQ(paths["ferl"], "/r/My Files/Brain.md");
  EXPECT_EQ(paths["w1"], "/r/Team Wiki/Wiki Home.md");
  EXPECT_FALSE(paths.contains("sf"));
  EXPECT_EQ(paths["s1"], "/r/Shared With Me/Shared doc.md");
  EXPECT_EQ(paths["s2"], "/r/Shared With Me/Team- Alpha/From team.md");
  EXPECT_EQ(paths["s3"], "/r/Shared With Me/Shared/Dots.md");
  EXPECT_EQ(paths["s4"], "/r/Shared With Me/Shared/Blank.md");
  EXPECT_EQ(sharedSourceFolder(std::nullopt), std::nullopt);

  // The same rows in another order give the same map.
  std::vector<snapshotRow> reversed(rows.rbegin(), rows.rend());
  EXPECT_EQ(allocatePathsWithReserved("/r", reversed), paths);
}

TEST(PathAllocationTest, CollisionsAndHostileTrees) {
  // One id in two rows: one entry, reported with the id twice.
  std::vector<snapshotRow> rows = {Doc("x", "Same"), Doc("x", "Same"), Doc("y", "Other")};
  auto paths = allocatePathsWithReserved("/r", rows);
  EXPECT_EQ(paths.size(), 2u);
  std::map<std::string, std::string> clash = {{"x", "/r/My Files/A.md"}, {"y", "/r/My Files/a.md"}};
  auto collisions = detectAllocationCollisions(rows, clash);
  ASSERT_EQ(collisions.size(), 1u);
  EXPECT_EQ(collisions[0].Path, "/r/My Files/A.md");
  EXPECT_THAT(collisions[0].VisibleInstanceIDs, ElementsAre("x", "x", "y"));
  EXPECT_TRUE(detectAllocationCollisions(rows, paths).size() == 1u);

  // A folder listed inside itself is walked once.
  auto loop = allocatePathsWithReserved("/r", {Folder("f", "Loop"), Folder("f", "Loop", "my-files", "f")});
  EXPECT_EQ(loop.size(), 1u);
}

}  // namespace
}  // namespace pellmorsync::detail
