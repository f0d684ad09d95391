/*
 * Tests the registry of principal bindings: how an origin is brought to canonical form, which rule
 * a broken registry is refused by, how bindings.json is saved and loaded, and which keys and paths
 * an agent's binding leads to. The tests that need a home start from Human() and Agent(), a pair
 * that validates, and alter only what they are about. The agent root is computed with
 * DefaultAgentRoot, because validation compares the stored root with the derived one.
 * ScopedOverride swaps the file identity and case mapping seams within a single test. Refusals are
 * matched by message text, so rewording an engine error means changing these tables too.
 */
#include "internal/pellmorsync/engine/bindings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorsync/engine/bindings_test_fixture.h"
#include "internal/pellmorsync/engine/sync_pass.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/source_path.h"
#include "internal/testing/result.h"

namespace pellmorsync {
namespace {

namespace fp = base::filepath;
// Already canonical: lower case, no port, no trailing slash. Validation refuses any other spelling
// in a stored binding, so appending a single "/" is enough to break one.
const std::string kOrigin = "https://docs.example";

TEST(BindingOrigins, CanonicalForms) {
  struct Case {
    // An empty err marks a row that must succeed and be equal to want; in a failing row want is
    // not looked at.
    std::string in, want, err;
  } cases[] = {
      {"  HTTPS://Docs.Example:443/ ", "https://docs.example", ""},
      {"https://docs.example:8443", "https://docs.example:8443", ""},
      {"http://localhost:8080/", "http://localhost:8080", ""},
      {"http://127.0.0.1:80", "http://127.0.0.1", ""},
      {"http://[::1]:9000", "http://[::1]:9000", ""},
      {"https://docs.example//", "", "binding origin must not contain a path"},
      {"https://docs.example/base", "", "binding origin must not contain a path"},
      {"http://docs.example", "", "binding origin must be https except for loopback development"},
      {"ftp://docs.example", "", "binding origin must be https except for loopback development"},
      {"https://u@docs.example", "", "binding origin must be an https origin"},
      {"https://docs.example/?q=1", "", "binding origin must be an https origin"},
      {"https://docs.example/#f", "", "binding origin must be an https origin"},
      {"docs.example", "", "binding origin must be an https origin"},
  };
  for (const auto& c : cases) {
    auto got = CanonicalAgentBindingOrigin(c.in);
    if (c.err.empty()) {
      // ASSERT rather than EXPECT, since the next line dereferences the result. It leaves the
      // test, so rows after a failing one are not run.
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.err) << c.in;
    }
  }
  EXPECT_TRUE(AgentBindingOriginsEqual("https://DOCS.example:443", "https://docs.example/"));
  // Identical text is not enough. Plain http to a host that is not loopback has no canonical form,
  // so this origin does not even equal itself.
  EXPECT_FALSE(AgentBindingOriginsEqual("http://docs.example", "http://docs.example"));
}

// A home with a human and an agent binding that validate; the agent roots
// parent is in the test's tree.
class BindingsTest : public testing::BindingHomeTest {
 protected:
  // A human binding carries no profile or daemon id; validation asks for those on agent bindings.
  // Its root may be a free choice, but must be absolute and must not overlap another binding's
  // root.
  PrincipalBinding Human() {
    return PrincipalBinding{.Version = 1, .PrincipalID = "hum_1", .Kind = "human", .Origin = kOrigin,
                            .Root = P("user/Pellmor Docs"), .CredentialID = "key_1",
                            .CredentialKind = "library_sync_key", .CredentialRef = "sync/credentials.json",
                            .ConfigGeneration = 1, .Enabled = true};
  }
  // The root depends on origin, id and home together, so a test that changes one of them
  // afterwards gets a root mismatch.
  PrincipalBinding Agent(const std::string& id = "ag_alpha") {
    auto root = DefaultAgentRoot(kOrigin, id, host_);
    // EXPECT, because an ASSERT can only stand in a function returning void. The conditional on
    // Root below keeps a failed derivation from being dereferenced.
    EXPECT_TRUE(root) << root.error().Message();
    return PrincipalBinding{.Version = 1, .PrincipalID = id, .Kind = "agent", .Origin = kOrigin,
                            .Root = root ? *root : "", .Profile = "alpha", .CredentialID = "cred_alpha",
                            .CredentialKind = "agent_secret", .CredentialRef = "agents/alpha.json",
                            .DaemonID = "dmn_1", .ConfigGeneration = 2, .Enabled = true};
  }
  std::string RegistryPath() { return P("user/.pellmor-io/sync/bindings.json"); }
};

// In each row b[0] is the human and b[1] the agent. A row breaks one rule and leaves the earlier
// checks satisfied, so the message shows which check spoke.
TEST_F(BindingsTest, ValidationNamesTheFirstBrokenRule) {
  using Edit = std::function<void(std::vector<PrincipalBinding>&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string err;  // prefix of the message; "" for valid
  } cases[] = {
      {"valid", [](auto&) {}, ""},
      {"kind", [](auto& b) { b[1].Kind = "robot"; }, "invalid binding version or kind"},
      {"entry version", [](auto& b) { b[0].Version = 2; }, "invalid binding version or kind"},
      {"origin with slash", [](auto& b) { b[0].Origin = kOrigin + "/"; }, "binding origin is not canonical"},
      {"origin case", [](auto& b) { b[0].Origin = "https://Docs.example"; }, "binding origin is not canonical"},
      {"generation", [](auto& b) { b[1].ConfigGeneration = 0; }, "binding is missing stable identity or generation"},
      {"credential ref", [](auto& b) { b[0].CredentialRef.clear(); }, "binding is missing stable identity or generation"},
      {"same principal", [&](auto& b) { b.push_back(b[1]); }, "duplicate principal binding"},
      {"two humans",
       [&](auto& b) {
         // A new id and a separate root get this entry past the duplicate principal and overlap
         // checks. What remains is the state directory: a human's is the home's own sync
         // directory, so one home has room for one human.
         b.push_back(Human());
         b.back().PrincipalID = "hum_2";
         b.back().Root = P("elsewhere");
       },
       "duplicate binding state root"},
      {"no profile", [](auto& b) { b[1].Profile.clear(); }, "invalid agent binding"},
      {"no daemon", [](auto& b) { b[1].DaemonID.clear(); }, "invalid agent binding"},
      {"agent id", [](auto& b) { b[1].PrincipalID = "alpha"; }, "invalid agent binding"},
      {"agent root", [&](auto& b) { b[1].Root = P("agent-docs"); }, "agent binding root does not match its stable principal"},
      {"human root relative", [](auto& b) { b[0].Root = "Pellmor Docs"; }, "binding root is not canonical"},
      {"containing root", [&](auto& b) { b[0].Root = P("user"); }, "binding roots overlap"},
      {"nested root", [&](auto& b) { b[0].Root = fp::Join(b[1].Root, "inner"); }, "binding roots overlap"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so that an edit cannot leak into the next one.
    std::vector<PrincipalBinding> b{Human(), Agent()};
    c.edit(b);
    base::Error err = ValidateBindingRegistry(1, b, host_);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_TRUE(base::HasPrefix(err.Message(), c.err)) << c.name << ": " << err.Message();
    }
  }
  // The registry's own version is checked even when there are no entries to look at.
  EXPECT_EQ(ValidateBindingRegistry(2, {}, host_).Message(), "unsupported binding registry version 2");
}

// The component check looks at the paths as written: a link on the way to
// the agent's state or its document root is refused.
TEST_F(BindingsTest, LinksOnTheWayAreRefused) {
  // The link points at a real directory, so the refusal comes from the link itself and not from a
  // missing target.
  Mkdir("user/real-agents");
  ASSERT_EQ(::symlink(P("user/real-agents").c_str(), P("user/Pellmor Docs Agents").c_str()), 0);
  base::Error err = ValidateBindingRegistry(1, {Human(), Agent()}, host_);
  EXPECT_TRUE(base::HasPrefix(err.Message(), "binding root alias: ")) << err.Message();
  // The first link has to go, or it would still be there to cause the second refusal.
  ASSERT_EQ(::unlink(P("user/Pellmor Docs Agents").c_str()), 0);

  Mkdir("user/real-sync");
  ASSERT_EQ(::symlink(P("user/real-sync").c_str(), P("user/.pellmor-io/sync").c_str()), 0);
  // The agent's state lies below sync/principals in the home, so making sync a link puts a link on
  // the way to it while the document root is clean again.
  err = ValidateBindingRegistry(1, {Human(), Agent()}, host_);
  EXPECT_TRUE(base::HasPrefix(err.Message(), "agent binding state alias: ")) << err.Message();
}

// On a file system that folds case, two spellings of one directory are one
// root (the test's stat says every spelling is one file).
TEST_F(BindingsTest, ACaseAliasOverlaps) {
  // The inode number is a hash of the lower-cased path: "/x/Docs" and "/x/DOCS" get the same
  // device and inode, other paths practically never do. Each path also counts as existing,
  // whatever is on disk.
  base::ScopedOverride<base::Result<base::Stat>(const std::string&)> folding(
      FileIdentityStat, [](const std::string& path) -> base::Result<base::Stat> {
        return base::Stat{.dev = 1, .ino = std::hash<std::string>{}(base::ToLowerASCII(path))};
      });
  std::vector<PrincipalBinding> b{Human(), Agent()};
  // Same parent directory as the agent root, with the last component in capitals, so the overlap
  // has to be found through file identity rather than by comparing text.
  b[0].Root = fp::Join(fp::Dir(b[1].Root), "DOCS");
  EXPECT_EQ(ValidateBindingRegistry(1, b, host_).Message(), "binding roots overlap");
  // Nothing creates this path. On a folding file system the identity is the lower-cased spelling,
  // which lets two spellings compare equal as plain strings.
  auto id = CanonicalFilesystemIdentity(P("user/Some/Missing"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, base::ToLowerASCII(P("user/Some/Missing")));
}

TEST_F(BindingsTest, LoadAndSave) {
  // A home with no registry file loads as an empty version 1 registry, not as an error.
  auto empty = LoadBindingRegistry(host_);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->Version, 1);
  EXPECT_TRUE(empty->Bindings.empty());

  std::vector<PrincipalBinding> good{Human(), Agent()};
  ASSERT_FALSE(SaveBindingRegistry(1, good, host_));
  struct stat sb{};
  ASSERT_EQ(::stat(RegistryPath().c_str(), &sb), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of
  // those would fail the comparison as well.
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(P("user/.pellmor-io/sync").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0700u);
  auto golden = base::ReadFile(pellmorbus::testing::SourcePath("internal/pellmorsync/engine/testdata/bindings_registry.json",
                                                               __FILE__, "testdata/bindings_registry.json")
                                   .string());
  ASSERT_TRUE(golden) << golden.error().Message();
  std::string want = *golden;
  // The golden file holds placeholders because the roots differ with the test's directory. The
  // lengths are those of the placeholders: "@AGENT_ROOT@" is 12 characters, "@ROOT@" is 6. Neither
  // contains the other, so the order of the two loops does not matter.
  for (size_t at; (at = want.find("@AGENT_ROOT@")) != std::string::npos;) want.replace(at, 12, good[1].Root);
  for (size_t at; (at = want.find("@ROOT@")) != std::string::npos;) want.replace(at, 6, good[0].Root);
  auto saved = base::ReadFile(RegistryPath());
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, want);
  auto loaded = LoadBindingRegistry(host_);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Bindings, good);

  // A refused save writes nothing.
  auto bad = good;
  bad[1].Profile.clear();
  EXPECT_EQ(SaveBindingRegistry(1, bad, host_).Message(), "invalid agent binding");
  EXPECT_EQ(*base::ReadFile(RegistryPath()), want);

  // Unknown keys are ignored; bad JSON and links are refused.
  Put("user/.pellmor-io/sync/bindings.json", R"({"version":1,"bindings":[],"extra":true})");
  EXPECT_TRUE(LoadBindingRegistry(host_));
  Put("user/.pellmor-io/sync/bindings.json", R"({"version":"1"})");
  EXPECT_FAILS_WITH(LoadBindingRegistry(host_), "invalid binding registry json");
  // A version past int's range is refused, not narrowed into version 1.
  Put("user/.pellmor-io/sync/bindings.json", R"({"version":4294967297,"bindings":[]})");
  // 4294967297 is 2^32 + 1, so its low 32 bits alone would read as 1.
  EXPECT_FAILS_WITH(LoadBindingRegistry(host_), "invalid binding registry json");
  // The link's target holds a valid registry, so the refusal below can only be about the link. The
  // old file is unlinked first because symlink fails on a name that exists.
  Put("user/.pellmor-io/sync/valid.json", want);
  ASSERT_EQ(::unlink(RegistryPath().c_str()), 0);
  ASSERT_EQ(::symlink("valid.json", RegistryPath().c_str()), 0);
  EXPECT_FAILS_WITH(LoadBindingRegistry(host_), "binding registry must be a regular file");
}

// Without the case mapping library the registry (and every sync pass)
// refuses with the loader's text instead of ending the process; a home
// without bindings is not affected.
TEST_F(BindingsTest, WithoutTheCaseMappingLibraryTheRegistryRefusesClearly) {
  const base::Error missing =
      base::Error::New("cannot load ICU (libicuuc.so.72), needed for Unicode case mapping: not found");
  // The lambda refers to missing, which is declared before the override and therefore outlives it.
  base::ScopedOverride<base::Error()> icu(CaseMappingAvailable, [&] { return missing; });
  // This has to run before the save: with no bindings stored there are no paths to compare, and
  // the load succeeds.
  EXPECT_TRUE(LoadBindingRegistry(host_));
  // The save succeeds even under the override. It gives the home its first bindings, and those
  // make the next load refuse.
  ASSERT_FALSE(SaveBindingRegistry(1, {Human(), Agent()}, host_));
  auto refused = LoadBindingRegistry(host_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), missing.Message());
  auto pass = Once(base::Background(), SyncOptions{.Home = host_.Home});
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().Message(), missing.Message());
}

TEST_F(BindingsTest, KeysLayoutsAndAgentPaths) {
  // The binding key is the one session records compute, and the same in
  // every home; the agent root key is not.
  auto key = AgentBindingStableKey("https://DOCS.example/", "ag_alpha");
  // The key is taken from the canonical origin: the capitals and the slash passed in here lead to
  // the same key as kOrigin does.
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, (pellmorbus::PrincipalBindingClaim{.PrincipalID = "ag_alpha", .Origin = kOrigin}.stableKey()));
  EXPECT_EQ(key->size(), 24u);
  EXPECT_FAILS_WITH(AgentBindingStableKey(kOrigin, "alpha"), "invalid stable agent principal");
  pellmorbus::Paths other = host_;
  other.Home = P("user/.pellmor-io-staging");
  // Only Home differs between the two, yet the roots do too, so the same agent set up in two homes
  // gets two document trees.
  EXPECT_NE(*DefaultAgentRoot(kOrigin, "ag_alpha", host_), *DefaultAgentRoot(kOrigin, "ag_alpha", other));
  EXPECT_FAILS_WITH(DefaultAgentRoot(kOrigin, "alpha", host_), "agent root requires stable ag_ principal id");
  EXPECT_FAILS_WITH(AgentBindingLayout(kOrigin, "alpha", host_),
            "agent binding requires stable ag_ principal id");

  // The key is the directory name that keeps one agent's state apart from another's within a home.
  const std::string dir = fp::Join(host_.Home, "sync/principals", *key, "sync");
  auto layout = AgentBindingLayout(kOrigin, "ag_alpha", host_);
  ASSERT_TRUE(layout);
  // The members are given by position and are all paths, so swapping two in the struct would still
  // compile; this comparison is what notices.
  EXPECT_EQ(*layout, (bindingLayout{dir, dir + "/config.json", dir + "/credential-ref.json", dir + "/library.sqlite",
                                    dir + "/bodies", dir + "/metadata", dir + "/push-journal", dir + "/recovery",
                                    dir + "/cursors", dir + "/lock", dir + "/staging", dir + "/generation.json"}));
  EXPECT_EQ(HumanBindingLayout(host_).Dir, fp::Join(host_.Home, "sync"));
  EXPECT_FALSE(base::Lstat(dir)) << "computing a layout makes nothing";

  auto paths = AgentBindingPaths(kOrigin, "ag_alpha", host_);
  ASSERT_TRUE(paths) << paths.error().Message();
  const std::string root = *DefaultAgentRoot(kOrigin, "ag_alpha", host_);
  // With a root of parent/A/B/leaf, the state goes to parent/A/B/state and A is the
  // SyncPrincipalID. The locks instead stay in the host home, under the binding key.
  EXPECT_EQ(paths->Home, fp::Join(fp::Dir(root), "state"));
  EXPECT_EQ(paths->SyncControlHome, fp::Join(host_.Home, "sync/principal-locks", *key));
  EXPECT_EQ(paths->SyncHostHome, host_.Home);
  EXPECT_EQ(paths->SyncPrincipalID, fp::Base(fp::Dir(fp::Dir(root))));
  EXPECT_EQ(fp::Base(fp::Dir(fp::Dir(fp::Dir(root)))), "Pellmor Docs Agents");
}

TEST_F(BindingsTest, IdentityResolvesTheExistingPrefix) {
  Mkdir("user/target");
  ASSERT_EQ(::symlink(P("user/target").c_str(), P("user/link").c_str()), 0);
  // The link exists and is resolved; "not/yet" does not exist and is appended as written.
  auto id = CanonicalFilesystemIdentity(P("user/link/not/yet"));
  ASSERT_TRUE(id) << id.error().Message();
  // The expected value goes through Realpath because the test's directory may itself be reached
  // through a link, as temporary directories on macOS are.
  auto real = base::Realpath(P("user/target"));
  ASSERT_TRUE(real);
  EXPECT_EQ(*id, *real + "/not/yet");
  // Containment is strict and goes by whole components: a path does not contain itself, and /a/bc
  // merely shares its first bytes with /a/b.
  EXPECT_TRUE(detail::pathContains("/a/b", "/a/b/c"));
  EXPECT_FALSE(detail::pathContains("/a/b", "/a/b"));
  EXPECT_FALSE(detail::pathContains("/a/b", "/a/bc"));
  EXPECT_FALSE(detail::pathContains("/a/b/c", "/a/b"));
}

}  // namespace
}  // namespace pellmorsync
