/*
 * Runs the registry's path lookup, read, validation, write, first creation and empty marker,
 * mostly against real files at the registry path. Text reaches the code under test either through
 * that file or straight through the decoder, and the results are compared as exact bytes,
 * permission bits and full messages, so rewording a refusal breaks a test here. Steps inside one
 * test share the same path and depend on their order: a step often starts from the file or marker
 * that the step before it left.
 */
#include "internal/pellmorbus/home/accounts_registry.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "internal/pellmorbus/home/accounts_test_fixture.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

using detail::principalRecord;
using detail::principalTable;
using testing::kDev;
using testing::kProd;
using testing::kStage;

class RegistryFileTest : public testing::AccountsTest {
 protected:
  std::string path() const { return RegistryFile(); }
  // The default mode is the one the reader accepts; a test of the permission rule passes its own,
  // such as 0644.
  void WriteRegistry(const std::string& text, mode_t mode = 0600) { WriteAbs(path(), text, mode); }
  base::Result<detail::registryRead> Read() const { return detail::readPrincipalRegistry(path()); }
};

TEST_F(RegistryFileTest, PathFollowsXDGConfigHomeOnlyWhenAbsolute) {
  // Ties the fixture's idea of the path to the real lookup, so that the other tests may use
  // `path()` for both sides.
  EXPECT_EQ(detail::principalRegistryPath().value(), RegistryFile());
  // The value has a space at both ends and a trailing slash; the expected path shows all three
  // gone, with no doubled slash before `pellmor-io`.
  SetEnv("XDG_CONFIG_HOME", " " + P("xdg") + "/ ");
  EXPECT_EQ(detail::principalRegistryPath().value(), P("xdg/pellmor-io/config.toml"));
  // A relative or blank value counts as unset, so the registry's place does not come to depend on
  // the working directory.
  for (const char* ignored : {"relative/dir", "   "}) {
    SetEnv("XDG_CONFIG_HOME", ignored);
    EXPECT_EQ(detail::principalRegistryPath().value(), U(".config/pellmor-io/config.toml")) << ignored;
  }
}

TEST_F(RegistryFileTest, RoundTripsByteForByte) {
  // Already in the writer's own form: `Work` stands before `default` because upper-case letters
  // sort first by byte, and the quotes inside the account are escaped.
  const std::string text =
      "schema_version = 1\n"
      "active = \"Work\"\n"
      "\n"
      "[principals.Work]\n"
      "origin = \"https://dev.pellmor.example\"\n"
      "account = \"ag_W\"\n"
      "home = \"/srv/work\"\n"
      "\n"
      "[principals.default]\n"
      "origin = \"https://pellmor.example\"\n"
      "account = \"al \\\"ice\\\"\"\n"
      "home = \"~/.pellmor-io\"\n";
  MakeDir(U(".config/pellmor-io"));
  WriteRegistry(text);
  auto read = Read();
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_TRUE(read->exists);
  // A copy, because the writer normalizes the table it is given in place.
  principalTable table = *read->registry.Accounts;
  // A `base::Error` is true when it holds a failure, so ASSERT_FALSE means success. The active
  // name goes in as `work` although the account is saved as `Work`.
  ASSERT_FALSE(detail::writePrincipalRegistry(path(), 1, "work", table));
  EXPECT_EQ(ReadAbs(path()), text);  // the active name is written as saved
  EXPECT_EQ(base::Lstat(path()).value().Perm(), 0600u);
}

TEST_F(RegistryFileTest, ReadRefusesUnsafeOrInvalidFiles) {
  // An absent file is a successful read with `exists` false, not a refusal.
  EXPECT_FALSE(Read().value().exists);

  // The text is valid, so the mode is the only thing left to refuse.
  WriteRegistry("schema_version = 1\n", 0644);
  EXPECT_FAILS_WITH(Read(), "account config must have 0600 permissions");
  // Every refusal of the file is one the command line names with its mend.
  EXPECT_FAILS_AS(Read(), ErrAccountConfigUnusable);

  WriteRegistry("schema_version = 1\n");
  // The link's target holds valid text, so the refusal comes from the link itself and not from
  // what it points at.
  WriteAbs(U("real.toml"), "schema_version = 1\n");
  ASSERT_FALSE(base::Unlink(path()));
  ASSERT_FALSE(base::Symlink(U("real.toml"), path()));
  EXPECT_FAILS_WITH(Read(), "account config must be a regular file, not a symlink");
  ASSERT_FALSE(base::Unlink(path()));

  // Empty text parses, giving version 0 and an empty table, and only validation turns it down. The
  // read adds the "account config is invalid: " prefix, which the decoder alone does not give.
  WriteRegistry("");
  EXPECT_FAILS_WITH(Read(), "account config is invalid: unsupported account config schema_version 0");
  WriteRegistry("schema_version = 1\n\n[principals.a]\n[principals.a]\n");
  EXPECT_FAILS_WITH(Read(), "account config is invalid: line 4 repeats account \"a\"");
  EXPECT_FAILS_AS(Read(), ErrAccountConfigUnusable);
  // A FIFO in its place is refused at once, never opened to wait for a
  // writer.
  ASSERT_FALSE(base::Unlink(path()));
  // `mkfifo` fails when something already stands at the path, hence the unlink before it.
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  EXPECT_FAILS_WITH(Read(), "account config must be a regular file, not a symlink");
  EXPECT_FAILS_AS(Read(), ErrAccountConfigUnusable);
  ASSERT_FALSE(base::Unlink(path()));

  WriteRegistry("schema_version = 1\n");
  auto minimal = Read();
  ASSERT_TRUE(minimal) << minimal.error().Message();
  EXPECT_TRUE(minimal->registry.Accounts->empty());
  // The active name is filled in even though no account of that name is in the table; an explicit
  // unknown name such as `nope` is refused.
  EXPECT_EQ(minimal->registry.Active, "default");
}

TEST_F(RegistryFileTest, ValidationAndNormalization) {
  struct Case {
    std::string name;
    std::string body;  // after "schema_version = 1\n"
    std::string message;
  };
  // Values are pasted in without escaping, so a quote or backslash in one would change the text
  // being parsed.
  auto table = [](const std::string& name, const std::string& origin, const std::string& account,
                  const std::string& home) {
    return "[principals." + name + "]\norigin = \"" + origin + "\"\naccount = \"" + account + "\"\nhome = \"" +
           home + "\"\n";
  };
  // Comparisons are made on normalized values: `/h/` and `/h` are one home, and `Alice` at the
  // production origin equals ` alice ` at the same origin with a trailing slash. The `default` and
  // `staging` pair is the exception, where `al` and `AL` at one origin pass.
  const Case cases[] = {
      {"no origin", "[principals.x]\naccount = \"a\"\nhome = \"/h\"\n", "saved account \"x\" has an invalid origin"},
      {"bad origin", table("x", "ftp://x", "", "/h"), "saved account \"x\" has an invalid origin"},
      {"production", table("Production", kProd, "", "/h"), "invalid saved account name \"Production\""},
      {"reserved upper case", table("Staging", kStage, "", "/h"),
       "reserved saved account name \"Staging\" must be lowercase"},
      {"case twins", table("A", kProd, "", "/h1") + table("a", kProd, "", "/h2"),
       "saved account names \"A\" and \"a\" differ only by case"},
      {"same home", table("a", kProd, "", "/h/") + table("b", kDev, "", "/h"),
       "saved accounts \"a\" and \"b\" use the same home"},
      {"same identity", table("a", kProd, "Alice", "/h1") + table("b", kProd + "/", " alice ", "/h2"),
       "saved accounts \"a\" and \"b\" identify the same origin and account"},
      {"no home and no canonical id", table("x", kProd, "alice", ""),
       "saved account \"x\" is missing both home and canonical account id"},
      {"unknown active", "active = \"nope\"\n" + table("a", kProd, "", "/h"), "active account \"nope\" is not configured"},
      {"default and staging may share", table("default", kProd, "al", "/h1") + table("staging", kProd, "AL", "/h2"), ""},
      {"no account", table("x", kDev, "", "/h"), ""},
  };
  for (const auto& c : cases) {
    // An empty expected message marks a case that must be accepted.
    EXPECT_EQ(testing::ErrorText(detail::decodePrincipalRegistryTOML("schema_version = 1\n" + c.body)),
              c.message.empty() ? "<no error>" : c.message)
        << c.name;
  }
  EXPECT_FAILS_WITH(detail::decodePrincipalRegistryTOML("schema_version = 2\n"),
            "unsupported account config schema_version 2");
  // Built by hand because the parser creates the table before it reads a line, so no text can lead
  // to this refusal.
  detail::principalRegistry no_table;
  no_table.SchemaVersion = 1;
  EXPECT_EQ(detail::validatePrincipalRegistry(no_table).Message(), "account config is missing accounts");

  // Normalization: origins canonical, missing homes filled in compact form,
  // the active name spelled as saved, "production" read as "default".
  auto reg = detail::decodePrincipalRegistryTOML(
      "schema_version = 1\nactive = \"WORK\"\n" + table("work", "HTTPS://Dev.Pellmor.Example:443/", " ag_1 ", "") +
      table("default", kProd, "", ""));
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_EQ(reg->Active, "work");
  const principalRecord& work = reg->Accounts->at("work");
  EXPECT_EQ(work.Origin, kDev);
  // The account keeps its outer spaces as written, while the home below is derived from the
  // trimmed `ag_1`.
  EXPECT_EQ(work.Account, " ag_1 ");
  EXPECT_EQ(work.Home, "~/.pellmor-io/principals/" + PrincipalSlug(kDev, "ag_1"));
  EXPECT_EQ(reg->Accounts->at("default").Home, "~/.pellmor-io");
  // `Production` works as a spelling of the active name only; a table with that name is refused
  // above.
  EXPECT_EQ(detail::decodePrincipalRegistryTOML("schema_version = 1\nactive = \"Production\"\n").value().Active,
            "default");
}

TEST_F(RegistryFileTest, EnsureSynthesizesFromTheBuiltInHomes) {
  auto reg = EnsurePrincipalRegistry();
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_EQ(reg->Active, "default");
  ASSERT_EQ(reg->Accounts->size(), 1u);
  EXPECT_EQ(reg->Accounts->at("default"), (principalRecord{kProd, "", "~/.pellmor-io"}));
  EXPECT_EQ(ReadAbs(path()),
            "schema_version = 1\nactive = \"default\"\n\n[principals.default]\norigin = \"https://pellmor.example\"\n"
            "account = \"\"\nhome = \"~/.pellmor-io\"\n");
  EXPECT_EQ(base::Lstat(U(".config/pellmor-io")).value().Perm(), 0700u);

  // An existing registry is returned as read.
  WriteRegistry("schema_version = 1\n");
  // The empty table comes back empty and is not refilled with `default`, so a file on disk wins
  // over synthesis.
  EXPECT_TRUE(EnsurePrincipalRegistry().value().Accounts->empty());

  // The valid registry from the previous step is still in place, so the refusal depends on the
  // variable alone.
  SetEnv("PELLMOR_IO_HOME", U("h"));
  EXPECT_FAILS_WITH(EnsurePrincipalRegistry(), "unset PELLMOR_IO_HOME before changing saved accounts");
}

TEST_F(RegistryFileTest, SynthesisAddsStagingAndReadsTheHomes) {
  // With this directory present the result gains a `staging` entry, which the test before this one
  // did not get.
  MakeDir(StageHome());
  WriteSyncConfig(ProdHome(), kProd, "ag_H");
  // Pairing alone leaves the staging account empty, while `ag_H` from the other home's sync
  // configuration becomes the account of `default`.
  Pair(StageHome(), Auth(kStage, "ds", "", "stan"));
  auto reg = EnsurePrincipalRegistry();
  ASSERT_TRUE(reg) << reg.error().Message();
  ASSERT_EQ(reg->Accounts->size(), 2u);
  EXPECT_EQ(reg->Accounts->at("default"), (principalRecord{kProd, "ag_H", "~/.pellmor-io"}));
  EXPECT_EQ(reg->Accounts->at("staging"), (principalRecord{kStage, "", "~/.pellmor-io-staging"}));
}

TEST_F(RegistryFileTest, EmptyMarker) {
  MakeDir(U(".config/pellmor-io"));
  std::string marker = U(".config/pellmor-io/config.toml.empty");
  ASSERT_FALSE(detail::markPrincipalRegistryEmpty(path()));
  EXPECT_EQ(ReadAbs(marker), "empty\n");
  auto reg = EnsurePrincipalRegistry();
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_TRUE(reg->Accounts->empty());
  // Unlike a file holding only a version, the marker yields no active name at all, and no registry
  // file is made.
  EXPECT_TRUE(reg->Active.empty());
  EXPECT_FALSE(ExistsAbs(path()));

  // The content must match to the byte: the missing line feed is enough for a refusal.
  WriteAbs(marker, "empty");
  EXPECT_FAILS_WITH(EnsurePrincipalRegistry(), "empty account registry marker is invalid");
  WriteAbs(marker, "empty\n", 0644);
  EXPECT_FAILS_WITH(EnsurePrincipalRegistry(),
            "empty account registry marker must be a regular 0600 file, not a symlink");

  // The marker still has mode 0644 here, which reading refuses, yet clearing it succeeds.
  ASSERT_FALSE(detail::clearPrincipalRegistryEmptyMarker(path()));
  ASSERT_FALSE(detail::clearPrincipalRegistryEmptyMarker(path()));  // already gone
  // With the marker gone and still no file, synthesis from the homes takes over again.
  EXPECT_EQ(EnsurePrincipalRegistry().value().Accounts->size(), 1u);
}

}  // namespace
}  // namespace pellmorbus
