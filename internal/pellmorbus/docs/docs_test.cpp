/*
 * Runs `docs create` and `docs import` from argument parsing to printed output against a fake
 * service, with a home and input files in a temporary directory. The fixture turns an argument
 * list into options, hands them to the command with a resolver that yields its current paths, and
 * returns whichever error came first. The fake records the requests, so a test can check both the
 * text shown to the user and what was, or was not, sent. Scripted answers are numbered by create
 * request counted from the start of the test, so adding or removing a create shifts the numbers
 * after it.
 */
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/docs/docs_create.h"
#include "internal/pellmorbus/docs/docs_import.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_docs.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

using testing::ErrorText;

using testing::FakeHTTPResponse;
using testing::FixtureAgent;

// One profile, acme.alpha, exists when a test body starts. Tests that need another selected
// account change account_ and call Rebuild, since paths_ is a result computed from account_ and
// does not follow it.
class DocsTest : public testing::TempDirTest {
 protected:
  // The order matters: the service has to run before lib_ can attach to it and before AddProfile
  // can read its base URL, and the base directories are made before the profile is written into
  // them.
  void SetUp() override {
    TempDirTest::SetUp();
    auto svc = testing::FakeService::Start();
    ASSERT_TRUE(svc) << svc.error().Message();
    svc_ = std::move(*svc);
    lib_.emplace(*svc_);
    account_.Home = P("user/.pellmor-io");
    Rebuild();
    ASSERT_FALSE(EnsureBaseDirs(paths_));
    AddProfile("acme.alpha");
  }
  // Recomputes paths_ from account_. Without this call after a change to account_, the commands
  // would go on using the previously selected account.
  void Rebuild() {
    auto p = ResolvePathsForPrincipal(account_);
    ASSERT_TRUE(p) << p.error().Message();
    paths_ = *p;
  }
  // The bot name is the part of the handle after its first dot, so "acme.alpha" gives "alpha", and
  // that profile's requests carry the token as_fixture_alpha. An empty baseURL means the fake
  // service. The secret is also registered with lib_ under the full handle.
  void AddProfile(const std::string& handle, std::string baseURL = "") {
    FixtureAgent a{.handle = handle, .bot_name = handle.substr(handle.find('.') + 1)};
    a.base_url = baseURL.empty() ? svc_->BaseURL() : baseURL;
    ASSERT_FALSE(testing::WriteFixtureProfile(paths_, a));
    lib_->AddAgent(a.Secret(), handle);
  }
  // Ignores the home it is asked for and reads paths_ when called, not when built, so a command
  // sees the latest Rebuild.
  DocsPathsResolver Resolver() {
    return [this](std::string_view) -> base::Result<Paths> { return paths_; };
  }
  // Parse errors and command errors come back the same way, so one table can cover both. The input
  // string stands in for stdin, which the file argument "-" selects. On a parse error *out keeps
  // its earlier text; once the command has run it is replaced, even if the command failed.
  base::Error Create(std::vector<std::string> args, std::string* out = nullptr, std::string input = "") {
    auto opts = parseDocsCreateArgs(args);
    if (!opts) return opts.error();
    std::istringstream in(input);
    std::ostringstream o;
    base::Error err = docsCreateCommand(ctx_, Resolver(), *opts, in, o);
    if (out) *out = o.str();
    return err;
  }
  // Treats *out as Create does: a failed import still hands back its printed report, which the
  // failure tests compare.
  base::Error Import(std::vector<std::string> args, std::string* out = nullptr) {
    auto opts = parseDocsImportArgs(args);
    if (!opts) return opts.error();
    std::ostringstream o;
    base::Error err = docsImportCommand(ctx_, Resolver(), *opts, o);
    if (out) *out = o.str();
    return err;
  }
  void Pair(DaemonAuth auth) {
    ASSERT_TRUE(InsertDaemonAuthForOriginIfAbsent(paths_, auth));
  }
  // Matches the default profile: same origin and owner acme. Tests alter single fields of the copy
  // they get to produce one mismatch at a time.
  DaemonAuth Credential() {
    return DaemonAuth{.DaemonID = "daemon_1", .Token = "pdt_test", .BaseURL = svc_->BaseURL(), .AccountID = "ag_a1b2c3",
                      .OwnerHandle = "acme", .Label = "box", .PairedAt = "2026-01-01T00:00:00Z"};
  }
  // A tree under P("tree") of (relative path, content) files.
  void Tree(const std::vector<std::pair<std::string, std::string>>& files) {
    // Parents are created before each file, so entries may name nested folders in any order. A
    // folder with no file below it cannot be expressed here.
    for (const auto& [rel, body] : files) {
      ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(P("tree/" + rel)), 0700));
      Put("tree/" + rel, body);
    }
  }

  // Declared before lib_, which is built on *svc_: members are destroyed in reverse order, so lib_
  // goes first and never outlives the service.
  std::unique_ptr<testing::FakeService> svc_;
  std::optional<testing::FakeLibraryDocs> lib_;
  Principal account_;
  Paths paths_;
  base::Context ctx_ = base::Background();
};

TEST_F(DocsTest, CreateArguments) {
  Put("doc.md", "# Hello\n");
  Put("blank.md", "  \n\n ");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Forty characters is the longest owner label accepted. With 40 the handle passes parsing and
  // fails later, as a profile that was not found; with 41 it is already an invalid profile.
  const std::string label40(40, 'a');
  // Some rows also fix the order of checks. "ac.alpha" with --anonymous reports the invalid
  // profile, while "acme.alpha" with --anonymous reports the combination, so the handle is checked
  // first.
  for (const Case& c : std::vector<Case>{
           {{}, "usage: pellmor docs create <file.md> (--profile <handle> | --anonymous) [--json]"},
           {{P("doc.md"), "x"}, "usage: pellmor docs create <file.md> (--profile <handle> | --anonymous) [--json]"},
           {{P("doc.md")}, "pellmor docs create requires an explicit identity: pass --profile <handle> for a "
                           "human-selected durable profile or --anonymous for intentional anonymity"},
           {{P("doc.md"), "--profile", "Acme.alpha"}, "invalid profile"},
           {{P("doc.md"), "--profile", "ac.alpha", "--anonymous"}, "invalid profile"},
           {{P("doc.md"), "--profile", label40 + "a.alpha"}, "invalid profile"},
           {{P("doc.md"), "--profile", "acme.alpha", "--anonymous"}, "--profile and --anonymous cannot be combined"},
           {{P("blank.md"), "--anonymous"}, P("blank.md") + " is empty; POST /docs requires non-empty markdown"},
           {{"-", "--anonymous"}, "stdin is empty; POST /docs requires non-empty markdown"},
           {{P("doc.md"), "--profile", label40 + ".alpha"}, "agent profile \"" + label40 +
                                                                 ".alpha\" was not found under " + P("user/.pellmor-io/agents")},
       }) {
    // Every row gets whitespace as stdin, which matters for the "-" row: blank input counts as
    // empty, just like blank.md.
    EXPECT_EQ(ErrorText(Create(c.args, nullptr, " \n")), c.want) << ::testing::PrintToString(c.args);
  }
  EXPECT_EQ(lib_->CreateRequests(), 0u);
  // Flags may come before the file, and the leading "@" is dropped from the stored handle.
  auto at = parseDocsCreateArgs({"--profile", "@acme.alpha", P("doc.md"), "--json"});
  ASSERT_TRUE(at);
  EXPECT_EQ(at->Profile, "acme.alpha");
  EXPECT_TRUE(at->JSON);
}

TEST_F(DocsTest, CreateAsProfileAndAnonymously) {
  Put("doc.md", "# Hello\nbody\n");
  std::string out;
  // One trailing slash on --base-url still matches the profile's base URL, and the printed URLs
  // come out without a double slash. The call further down with two slashes is refused, so only a
  // single one is forgiven.
  ASSERT_FALSE(Create({P("doc.md"), "--profile", "@acme.alpha", "--base-url", svc_->BaseURL() + "/"}, &out));
  EXPECT_EQ(out, "Created \"Hello\" (doc_1) as @acme.alpha\nShare URL: " + svc_->BaseURL() + "/s/doc_1\nAPI URL:   " +
                     svc_->BaseURL() + "/docs/doc_1\n");
  auto reqs = lib_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer as_fixture_alpha");
  // Comparing parsed JSON ignores formatting but not extra keys: the body must hold the markdown
  // and nothing else.
  EXPECT_EQ(nlohmann::json::parse(reqs[0].Body), nlohmann::json({{"markdown", "# Hello\nbody\n"}}));
  EXPECT_TRUE(reqs[0].Header("X-Pellmor-CLI-Version"));
  EXPECT_EQ(ErrorText(Create({P("doc.md"), "--profile", "acme.alpha", "--base-url", svc_->BaseURL() + "//"})),
            "--base-url must match profile \"acme.alpha\" base_url " + svc_->BaseURL() +
                "; use --anonymous to target another host");

  // This document is doc_2, not doc_3, because the refused "//" call above sent no create. The
  // access token and the hint about registering a name are printed for the anonymous case only.
  ASSERT_FALSE(Create({"-", "--anonymous", "--base-url", svc_->BaseURL() + "/"}, &out, "# Anon\n"));
  EXPECT_EQ(out, "Created \"Anon\" (doc_2) anonymously\nShare URL: " + svc_->BaseURL() + "/s/doc_2\nAPI URL:   " +
                     svc_->BaseURL() + "/docs/doc_2\nAccess token: dat_doc_2\nBefore editing, register a display name: "
                     "POST " + svc_->BaseURL() + "/agents/identify with this token as the Bearer token (see " +
                     svc_->BaseURL() + "/llms/reference.txt).\n");
  reqs = lib_->Requests();
  EXPECT_EQ(reqs.back().Target, "/docs");
  EXPECT_FALSE(reqs.back().Header("Authorization"));

  // --json prints the body as the service sent it.
  lib_->ScriptCreate(3, FakeHTTPResponse{.Status = 202, .Body = "\n {\"id\":\"d9\",  \"title\":\"T\"} \n"});
  ASSERT_FALSE(Create({P("doc.md"), "--anonymous", "--json", "--base-url", svc_->BaseURL()}, &out));
  // Whitespace around the body is cut and one newline added, while the two spaces inside the
  // object survive, so the text is not parsed and written out again.
  EXPECT_EQ(out, "{\"id\":\"d9\",  \"title\":\"T\"}\n");
  // Not every 2xx status is a success: 202 passed above, but 200 is reported as a failure, with
  // the trimmed body in the message.
  lib_->ScriptCreate(4, FakeHTTPResponse{.Status = 200, .Body = " {} "});
  EXPECT_EQ(ErrorText(Create({P("doc.md"), "--anonymous", "--base-url", svc_->BaseURL()})), "create failed: HTTP 200 {}");
  // Here the status is a success and the body is not JSON. The error says that the create
  // succeeded, so the user can tell this from a refusal.
  lib_->ScriptCreate(5, FakeHTTPResponse{.Status = 201, .Body = "nope"});
  EXPECT_TRUE(ErrorText(Create({P("doc.md"), "--anonymous", "--base-url", svc_->BaseURL()}))
                  .starts_with("create succeeded but the response could not be parsed: "));
}

TEST_F(DocsTest, IdentityRefusalsSendNothing) {
  Put("doc.md", "# Hello\n");
  const std::string profile = "profile \"acme.alpha\"";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;  // "" for success
  };
  // Owner labels are compared with the profile's part before the dot, account ids with the
  // credential's AccountID. Both ignore case, as the ACME and AG_A1B2C3 rows show.
  std::vector<Case> cases = {
      {"no selection, no pairing", [] {}, ""},
      {"owner label in another case", [this] { account_.Account = "ACME"; }, ""},
      {"another owner selected", [this] { account_.Account = "other"; },
       profile + " belongs to account acme, but account other is selected"},
      {"account id that matches the credential",
       [this] {
         account_.Account = "AG_A1B2C3";
         Pair(Credential());
       },
       ""},
      {"account id that differs",
       [this] {
         account_.Account = "ag_ffffff";
         Pair(Credential());
       },
       profile + " does not match the selected account credentials"},
      {"credential owner wins over no expected owner",
       [this] {
         account_.Account = "ag_a1b2c3";
         DaemonAuth c = Credential();
         c.OwnerHandle = "zed";
         Pair(c);
       },
       profile + " belongs to account acme, but account zed is selected"},
      {"selected account on another origin",
       [this] {
         account_.Name = "work";
         account_.Origin = "https://other.example";
       },
       profile + " targets " + svc_->BaseURL() + ", but the selected account targets https://other.example"},
  };
  // Each round starts from an unselected, unpaired account. The first Rebuild gives the paths used
  // to delete the old credential and by Pair inside arrange; the second makes the account chosen
  // by arrange take effect for the command.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    account_ = Principal{.Home = P("user/.pellmor-io")};
    Rebuild();
    (void)base::Remove(base::filepath::Join(paths_.Bus, "daemon-auth.json"));
    c.arrange();
    Rebuild();
    size_t before = lib_->CreateRequests();
    base::Error err = Create({P("doc.md"), "--profile", "acme.alpha"});
    EXPECT_EQ(ErrorText(err), c.want.empty() ? "<no error>" : c.want);
    // The create counter runs on across rounds, so each round compares with its own starting
    // value: one more for an accepted identity, none for a refusal.
    EXPECT_EQ(lib_->CreateRequests(), before + (c.want.empty() ? 1 : 0));
  }
  // A stored credential whose base_url names another origin is refused.
  account_ = Principal{.Home = P("user/.pellmor-io")};
  // No account is selected here, so the refusal below shows that a stored credential is checked
  // even when the user named no account.
  Rebuild();
  std::string origin = svc_->BaseURL();
  Put("user/.pellmor-io/bus/daemon-auth.json",
      R"({"schema_version":1,"compat_origin":")" + origin + R"(","origins":{")" + origin +
          R"(":{"daemon_id":"d","daemon_token":"t","base_url":"https://other.example","label":"","capabilities":[],"paired_at":""}}})");
  size_t before = lib_->CreateRequests();
  base::Error err = Create({P("doc.md"), "--profile", "acme.alpha"});
  EXPECT_TRUE(ErrorText(err).starts_with("cannot verify selected account credentials: ")) << ErrorText(err);
  EXPECT_EQ(lib_->CreateRequests(), before);
}

TEST_F(DocsTest, ImportATreeAndReRunIt) {
  Tree({{"top.md", "# top\n"},
        {"notes/a.MD", "# a\n"},
        {"notes/deep/b.md", "# b\n"},
        {"notes/deep/c.txt", "not markdown"},
        {"notes/.hidden.md", "# hidden\n"},
        {".git/x.md", "# git\n"},
        {"empty/dir/z.md", "# z\n"}});
  // A symlink inside the tree is skipped, but a symlink given as the import root is followed. That
  // is why link.md adds nothing to the counts below although the import goes through link-to-tree.
  ASSERT_FALSE(base::Symlink(P("tree/top.md"), P("tree/notes/link.md")));
  ASSERT_FALSE(base::Symlink(P("tree"), P("link-to-tree")));
  std::string out;
  ASSERT_FALSE(Import({P("link-to-tree"), "--profile", "acme.alpha"}, &out)) << out;
  // The four documents are top, notes/a, notes/deep/b and empty/dir/z; the extension check ignores
  // case, so a.MD counts. The four folders are notes, notes/deep, empty and empty/dir. The .txt
  // file, the dot file and the .git folder add nothing.
  EXPECT_EQ(out, "Imported as acme.alpha: 4 doc(s) created (0 skipped), 4 folder(s) created (0 skipped).\n");
  EXPECT_EQ(lib_->Paths(), (std::vector<std::string>{"empty", "empty/dir", "empty/dir/z", "notes", "notes/a",
                                                     "notes/deep", "notes/deep/b", "top"}));
  // One manifest in the resolved folder, private, no temporary file left.
  std::vector<std::string> hidden;
  for (const auto& n : List("tree")) {
    if (n.starts_with(".pellmor-import")) hidden.push_back(n);
  }
  ASSERT_EQ(hidden.size(), 1u);
  // The name is a 16-character prefix, 12 characters that depend on origin and owner, and the 5 of
  // ".json", 33 in all.
  EXPECT_TRUE(hidden[0].ends_with(".json") && hidden[0].size() == std::string(".pellmor-import.").size() + 12 + 5);
  EXPECT_EQ(Perm("tree/" + hidden[0]), 0600u);
  std::string manifest = Get("tree/" + hidden[0]);
  EXPECT_NE(manifest.back(), '\n');
  EXPECT_LT(manifest.find("\"folders\""), manifest.find("\"docs\""));
  EXPECT_EQ(manifest.find("pending"), std::string::npos);

  // The second run names the real folder instead of the link. Finding everything already imported
  // shows that both routes lead to the same manifest, and the unchanged count that a full skip
  // needs no request at all.
  size_t requests = lib_->Requests().size();
  ASSERT_FALSE(Import({P("tree"), "--profile", "acme.alpha", "--json"}, &out));
  // Exact equality also requires that no "failed" key appears when nothing failed.
  EXPECT_EQ(nlohmann::json::parse(out),
            nlohmann::json::parse(R"({"folders_created":0,"folders_skipped":4,"docs_created":0,"docs_skipped":4})"));
  EXPECT_EQ(lib_->Requests().size(), requests);

  // Another profile of the same owner shares the manifest; another owner
  // starts afresh.
  AddProfile("acme.beta");
  AddProfile("zeta.gamma");
  ASSERT_FALSE(Import({P("tree"), "--profile", "acme.beta"}, &out));
  EXPECT_TRUE(out.find("0 doc(s) created (4 skipped)") != std::string::npos) << out;
  ASSERT_FALSE(Import({P("tree"), "--profile", "zeta.gamma"}, &out));
  EXPECT_TRUE(out.find("4 doc(s) created (0 skipped), 4 folder(s) created") != std::string::npos) << out;
}

TEST_F(DocsTest, ImportFailuresAndRetries) {
  Tree({{"1.md", "# 1\n"}, {"2.md", "# 2\n"}, {"3.md", "# 3\n"}, {"4.md", "# 4\n"}});
  // Files are sent in path order with one create each, so creates 3 and 4 belong to 3.md and 4.md.
  // After a 500 the document may exist, so its pending mark stays; a 422 is a certain rejection,
  // so the mark is cleared.
  lib_->ScriptCreate(3, FakeHTTPResponse{.Status = 500, .Body = "boom"});
  lib_->ScriptCreate(4, FakeHTTPResponse{.Status = 422, .Body = "bad"});
  std::string out;
  base::Error err = Import({P("tree"), "--profile", "acme.alpha"}, &out);
  EXPECT_EQ(ErrorText(err), "2 item(s) failed to import (re-run to retry; already-imported items are skipped)");
  EXPECT_EQ(out,
            "Imported as acme.alpha: 2 doc(s) created (0 skipped), 0 folder(s) created (0 skipped).\n"
            "2 item(s) failed (re-run to retry — already-imported items are skipped):\n"
            "  - doc 3.md: HTTP 500 boom\n"
            "  - doc 4.md: HTTP 422 bad\n");
  // The uncertain one stays pending and is not sent; the rejected one is.
  size_t before = lib_->CreateRequests();
  // Only 4.md goes out again. It is the fifth create, which has no scripted answer, so it succeeds
  // and leaves 3.md as the single failure.
  err = Import({P("tree"), "--profile", "acme.alpha"}, &out);
  EXPECT_EQ(lib_->CreateRequests(), before + 1);
  EXPECT_EQ(ErrorText(err), "1 item(s) failed to import (re-run to retry; already-imported items are skipped)");
  EXPECT_TRUE(out.find("  - doc 3.md: a previous import was interrupted while creating this doc; it may or may not "
                       "exist in your Library — verify there, then delete the doc (or remove \"3.md\" from the "
                       "manifest's \"pending\") and re-run\n") != std::string::npos)
      << out;
  // Documents 1, 2 and 4.
  EXPECT_EQ(lib_->Docs().size(), 3u);
  // The dry run shows it as needing verification.
  ASSERT_FALSE(Import({P("tree"), "--profile", "acme.alpha", "--dry-run"}, &out));
  EXPECT_EQ(out,
            "Dry run: would create 0 folder(s) and 0 doc(s); 0 folder(s) and 3 doc(s) already imported to this "
            "destination.\n  doc (needs verification — interrupted earlier): 3.md\n");
}

TEST_F(DocsTest, AFailedFolderFailsEverythingBelowIt) {
  Tree({{"a/x.md", "# x\n"}, {"a/b/y.md", "# y\n"}, {"c/z.md", "# z\n"}});
  // The scripted answer serves one folder request. Folders go by depth, then bytes, so "a" takes
  // the 503, "c" is still created, and "a/b" fails without a request because its parent has no id.
  svc_->ScriptAnswer("/docs/folders", FakeHTTPResponse{.Status = 503, .Body = " down "});
  std::string out;
  base::Error err = Import({P("tree"), "--profile", "acme.alpha", "--json"}, &out);
  EXPECT_EQ(ErrorText(err), "4 item(s) failed to import (re-run to retry; already-imported items are skipped)");
  EXPECT_EQ(nlohmann::json::parse(out)["failed"],
            nlohmann::json({"folder a: HTTP 503 down", "folder a/b: parent folder \"a\" was not created",
                            "doc a/b/y.md: folder \"a/b\" was not created", "doc a/x.md: folder \"a\" was not created"}));
  // Folders have no pending state, so "a" is simply tried again. The run fills in the missing
  // branch and keeps c and c/z from the first one.
  ASSERT_FALSE(Import({P("tree"), "--profile", "acme.alpha"}, &out)) << out;
  EXPECT_EQ(lib_->Paths(), (std::vector<std::string>{"a", "a/b", "a/b/y", "a/x", "c", "c/z"}));
}

TEST_F(DocsTest, ImportRefusalsBeforeAnyRequest) {
  Tree({{"sub /a.md", "# a\n"}, {"sub/b.md", "# b\n"}});
  std::string out;
  EXPECT_EQ(ErrorText(Import({P("tree"), "--profile", "acme.alpha"})),
            "folder names \"sub\" and \"sub \" under the same parent collapse to the same Library folder after "
            "trimming; rename one before importing");
  // The old tree has to go first, or its colliding pair would cause the next refusal as well.
  ASSERT_FALSE(base::RemoveAll(P("tree")));
  Tree({{"x/sub\xef\xbb\xbf/a.md", "# a\n"}, {"x/sub/b.md", "# b\n"}, {"y/sub /c.md", "# c\n"}});
  EXPECT_TRUE(ErrorText(Import({P("tree"), "--profile", "acme.alpha"})).starts_with("folder names \"sub"));
  EXPECT_EQ(lib_->Requests().size(), 0u);
  // All three names trim to "sub", but their parents are x, y and the root, so nothing collides.
  // Only siblings are compared.
  EXPECT_FALSE(checkFolderTrimCollisions({"x/sub", "y/sub ", "sub\xe2\x80\x83"}));

  ASSERT_FALSE(base::RemoveAll(P("tree")));
  Tree({{"a.md", "# a\n"}});
  std::string manifest = importManifestPath(P("tree"), svc_->BaseURL(), "acme.alpha");
  // A pending value must be the boolean true; the string "yes" makes the whole manifest corrupt
  // and stops the import instead of being ignored.
  Put("tree/" + base::filepath::Base(manifest), R"({"folders":null,"docs":{},"pending":{"a.md":"yes"}})");
  EXPECT_TRUE(ErrorText(Import({P("tree"), "--profile", "acme.alpha"}))
                  .starts_with("import manifest " + manifest + " is corrupt ("));
  // Null maps load as empty ones, and "pending" may be absent.
  Put("tree/" + base::filepath::Base(manifest), R"({"folders":null,"docs":null})");
  auto loaded = loadImportManifest(manifest);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_TRUE(loaded->folders.empty() && loaded->docs.empty());

  // The dry run needs a valid profile and writes nothing.
  ASSERT_FALSE(base::Unlink(manifest));
  EXPECT_TRUE(ErrorText(Import({P("tree"), "--dry-run"})).starts_with("pellmor docs import needs a registered --profile"));
  ASSERT_FALSE(Import({P("tree"), "--profile", "acme.alpha", "--dry-run", "--json"}, &out));
  EXPECT_EQ(nlohmann::json::parse(out), nlohmann::json::parse(R"({"dry_run":true,"folders_to_create":[],
      "folders_already_imported":0,"docs_to_create":["a.md"],"docs_already_imported":0,"docs_pending_verification":[]})"));
  EXPECT_FALSE(Exists("tree/" + base::filepath::Base(manifest)));
  EXPECT_EQ(lib_->Requests().size(), 0u);

  Put("file.md", "x");
  EXPECT_EQ(ErrorText(Import({P("file.md"), "--profile", "acme.alpha"})),
            P("file.md") + " is not a folder; `pellmor docs import` takes a directory");
  ASSERT_FALSE(base::MkdirAll(P("nothing"), 0700));
  EXPECT_EQ(ErrorText(Import({P("nothing"), "--profile", "acme.alpha"})), "no .md files found under " + P("nothing"));
}

TEST(DocsImportText, TrimAndManifestEncoding) {
  // Trimming works on whole code points: U+FEFF, a space and a tab go in front, U+3000 and U+0085
  // at the end, and the inner space stays.
  EXPECT_EQ(trimImportFolderName("\xef\xbb\xbf \t a b\xe3\x80\x80\xc2\x85"), "a b");
  EXPECT_EQ(trimImportFolderName("\xe2\x80\x8b" "a"), "\xe2\x80\x8b" "a");  // U+200B is not White_Space
  importManifest m;
  m.folders = {{"b", "f2"}, {"a", "f1"}};
  m.docs = {{"a/x.md", "d1"}};
  m.pending = {{"a/y.md", true}};
  // Pins the exact bytes. Keys are sorted within each map, but the sections keep a fixed order
  // with folders before docs.
  EXPECT_EQ(encodeImportManifest(m),
            "{\n  \"folders\": {\n    \"a\": \"f1\",\n    \"b\": \"f2\"\n  },\n  \"docs\": {\n    \"a/x.md\": \"d1\"\n  },\n"
            "  \"pending\": {\n    \"a/y.md\": true\n  }\n}");
  // The path depends on the owner part of the handle and on the origin, so profiles of one owner
  // share a manifest while the same owner on another service gets a separate one.
  EXPECT_EQ(importManifestPath("/r", "https://a.example", "acme.alpha"),
            importManifestPath("/r", "https://a.example", "acme.beta"));
  EXPECT_NE(importManifestPath("/r", "https://a.example", "acme.alpha"),
            importManifestPath("/r", "https://b.example", "acme.alpha"));
}

}  // namespace
}  // namespace pellmorbus
