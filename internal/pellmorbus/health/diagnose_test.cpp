/*
 * Exercises the diagnose bundle from building to upload, against a throwaway home and a fake HTTP
 * service. The bundle tests put logs, profiles and a history store into the home, build the
 * archive, then unpack its bytes with libarchive and compare the members with the entries the
 * builder reported. The snapshot tests open the copied database again with SQL and check that the
 * live store kept its bytes. The upload tests use a separate fixture that needs no home: they send
 * plain strings and inspect what the service recorded or how a scripted answer is turned into an
 * error.
 */
#include "internal/pellmorbus/health/diagnose.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/store/codex_test_records.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorbus/version.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_diagnostics.h"
#include "internal/testing/log_lines.h"
#include "internal/testing/profile_fixture.h"

namespace pellmorbus {
namespace {

// One member as read back from an archive. The ids start at -1 because the tests expect 0, so a
// value that was never filled in cannot pass for root's.
struct tarMember {
  std::string body;
  mode_t perm = 0;
  int64_t uid = -1, gid = -1;
  std::string uname, gname;
  time_t mtime = 0;
  bool regular = false;
};

// The members of a gzip-compressed tar archive, in order.
std::vector<std::pair<std::string, tarMember>> readTarGz(const std::string& bytes) {
  // Only the gzip filter and the tar format are enabled, so an archive in another form yields no
  // members. The checks here are EXPECT because GoogleTest's ASSERT macros return without a value
  // and so need a void function.
  std::vector<std::pair<std::string, tarMember>> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  struct archive_entry* e;
  // Any status but ARCHIVE_OK ends the loop, the end of the archive and a read error alike. A
  // broken archive therefore shows up as too few members, which is why the callers check the count
  // before they index.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    tarMember m;
    m.perm = archive_entry_perm(e);
    m.uid = archive_entry_uid(e);
    m.gid = archive_entry_gid(e);
    // libarchive returns null when the header holds no name, and a std::string must not be built
    // from null. An absent name and an empty one both become "".
    m.uname = archive_entry_uname(e) ? archive_entry_uname(e) : "";
    m.gname = archive_entry_gname(e) ? archive_entry_gname(e) : "";
    m.mtime = archive_entry_mtime(e);
    m.regular = archive_entry_filetype(e) == AE_IFREG;
    char buf[65536];
    // archive_read_data returns 0 at the end of the member and a negative value on error; both end
    // the loop, so the body holds what was read until then.
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) m.body.append(buf, n);
    out.emplace_back(archive_entry_pathname(e), std::move(m));
  }
  archive_read_free(a);
  return out;
}

// Everything in an open file.
std::string fileBytes(const base::Fd& fd) {
  // The archive and the snapshot have no name left to open, so they are read through their
  // descriptor. pread takes its own offset and leaves the file position alone, so the result does
  // not depend on where the writer stopped and the same file can be read twice.
  std::string out;
  char buf[65536];
  for (off_t off = 0;;) {
    ssize_t n = ::pread(fd.get(), buf, sizeof buf, off);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
}

// The names in entry order, so that one comparison checks both which members there are and how
// they are ordered.
std::vector<std::string> names(const std::vector<bundleEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Name);
  return out;
}

// The fixture for tests that need a home on disk. Files are placed with paths relative to the
// temporary directory, such as "user/.pellmor-io/logs", while the code under test gets paths_;
// both must lead to the same home or the logs would not be found.
class DiagnoseTest : public testing::TempDirTest {
 protected:
  // The base class sets up first, and only then are the account's paths looked up. A failed ASSERT
  // here keeps the test body from running with empty paths.
  void SetUp() override {
    TempDirTest::SetUp();
    auto p = AccountHomePaths();
    ASSERT_TRUE(p) << p.error().Message();
    paths_ = *p;
  }
  std::string Query(const std::string& path, const std::string& sql) {
    auto db = base::sqlite::Database::Open(path, {.create = false});
    EXPECT_TRUE(db) << db.error().Message();
    auto st = db->Query(sql);
    EXPECT_TRUE(st) << st.error().Message();
    auto row = st->Step();
    return row && *row ? st->Text(0) : "<none>";
  }
  Paths paths_;
  base::Context ctx_ = base::Background();
};

TEST_F(DiagnoseTest, EmptyHomeHoldsOnlySystemJSON) {
  // History is asked for although no store exists. That is not an error: the bundle gets no
  // history member, and include_history in system.json still says true because it records the
  // request, while store_initialized says false.
  auto bundle = buildDiagnoseBundle(ctx_, true, {}, paths_);
  ASSERT_TRUE(bundle) << bundle.error().Message();
  EXPECT_EQ(names(bundle->Entries), std::vector<std::string>{"system.json"});
  auto members = readTarGz(fileBytes(*bundle->Archive));
  EXPECT_EQ(bundle->ArchiveSize, fileBytes(*bundle->Archive).size());
  ASSERT_EQ(members.size(), 1u);
  const tarMember& m = members[0].second;
  EXPECT_EQ(members[0].first, "system.json");
  EXPECT_TRUE(m.regular);
  EXPECT_EQ(m.perm, 0600u);
  EXPECT_EQ(m.uid, 0);
  EXPECT_EQ(m.gid, 0);
  EXPECT_EQ(m.uname, "");
  EXPECT_EQ(m.gname, "");
  EXPECT_NE(m.body.back(), '\n');
  auto info = nlohmann::json::parse(m.body);
  EXPECT_EQ(info["store_initialized"], false);
  EXPECT_EQ(info["include_history"], true);
  EXPECT_EQ(info["profiles"], nlohmann::json::array());
  EXPECT_EQ(info["profile_errors"], nlohmann::json::array());
  EXPECT_EQ(info["protocol_version"], 1);
  EXPECT_EQ(info["home"], paths_.Home);
  EXPECT_EQ(info["os"], "linux");
  EXPECT_EQ(info["log_bytes_left_out"], nlohmann::json::object());
  EXPECT_TRUE(info.contains("compiler"));
  // nlohmann::json iterates an object in sorted key order whatever the text looked like, so this
  // list proves which keys exist, not how they were printed. The comparison of positions in the
  // body covers the printed order.
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "cli_version", "collected_at", "compiler", "home",
                                            "include_history", "log_bytes_left_out", "os", "profile_errors", "profiles",
                                            "protocol_version", "store_initialized"}));
  // The keys print in that order in the member itself.
  EXPECT_LT(m.body.find("\"arch\""), m.body.find("\"store_initialized\""));
}

// Member order is logs, then attachments in the order given, then system.json. system.json comes
// last, and the tests that index members by number depend on it.
TEST_F(DiagnoseTest, LogsAttachmentsAndProfilesInOrder) {
  // The setup calls return an error that tests false on success, hence ASSERT_FALSE around steps
  // that must work.
  ASSERT_FALSE(EnsureBaseDirs(paths_));
  Put("user/.pellmor-io/logs/pellmord.jsonl", "{\"msg\":\"x\"}\n");
  // An empty log still becomes a member with an empty body, and it is listed with 0 bytes left
  // out.
  Put("user/.pellmor-io/logs/pellmord.err.log", "");
  ASSERT_FALSE(base::MkdirAll(P("in/one"), 0700));
  ASSERT_FALSE(base::MkdirAll(P("in/two"), 0700));
  Put("in/one/a", "first");
  Put("in/b", "second");
  Put("in/two/a", "third");
  // The profiles are written beta first and expected alpha first, so the list in system.json must
  // be sorted by handle and not follow the order of creation.
  ASSERT_FALSE(testing::WriteFixtureProfile(paths_, {.handle = "acme.beta", .bot_name = "beta"}));
  ASSERT_FALSE(testing::WriteFixtureProfile(paths_, {.handle = "acme.alpha", .bot_name = "alpha"}));
  auto bundle = buildDiagnoseBundle(ctx_, false, {P("in/one/a"), P("in/b"), P("in/two/a")}, paths_);
  ASSERT_TRUE(bundle) << bundle.error().Message();
  // From the second attachment on, the name carries its position counted from 1. Index 0 gives "a"
  // and index 2 gives "03-a", so two files both called "a" do not collide in the archive.
  EXPECT_EQ(names(bundle->Entries),
            (std::vector<std::string>{"logs/pellmord.jsonl", "logs/pellmord.err.log", "attachments/a",
                                      "attachments/02-b", "attachments/03-a", "system.json"}));
  auto members = readTarGz(fileBytes(*bundle->Archive));
  ASSERT_EQ(members.size(), 6u);
  EXPECT_EQ(members[1].second.body, "");
  EXPECT_EQ(members[4].second.body, "third");
  // All members share one modification time, so it cannot come from the source files, which were
  // written one after another.
  for (const auto& [name, m] : members) EXPECT_EQ(m.mtime, members[0].second.mtime) << name;
  auto info = nlohmann::json::parse(members[5].second.body);
  // Logs that fit are whole.
  EXPECT_EQ(info["log_bytes_left_out"], nlohmann::json::parse(R"({"logs/pellmord.err.log":0,"logs/pellmord.jsonl":0})"));
  EXPECT_EQ(info["profiles"], nlohmann::json::parse(R"([{"base_url":"https://agents.example","handle":"acme.alpha"},
                                                        {"base_url":"https://agents.example","handle":"acme.beta"}])"));
}

// Logs that pass the upload's bound keep their newest lines, cut where a line
// begins, while logs that fit stay whole; also when the newest part of a log
// compresses far better than the older part, so that a first guess of how
// much fits is wrong.
TEST_F(DiagnoseTest, LogsPastTheBoundKeepTheirNewestLines) {
  ASSERT_FALSE(EnsureBaseDirs(paths_));
  std::string repeated;
  for (int i = 0; repeated.size() < 6 * 1024 * 1024; ++i) {
    // The newline is a separate literal because a raw string would keep \n as a backslash and an
    // n.
    repeated += R"({"component":"pellmorbus","data":{},"level":"info","msg":"socket.request.end","ts":"t"})" "\n";
  }
  // The older part barely compresses and at 36,000,000 bytes is past the bound of 26,214,400 on
  // its own. The 6 MiB of repeated lines after it shrink to very little, so a ratio measured on
  // the end of the log says nothing about the rest.
  const std::string jsonl = testing::IncompressibleLogLines(36 * 1000 * 1000, 1) + repeated;
  const std::string out = testing::IncompressibleLogLines(200 * 1000, 2);
  const std::string err = "pellmord: started\n";
  Put("user/.pellmor-io/logs/pellmord.jsonl", jsonl);
  Put("user/.pellmor-io/logs/pellmord.out.log", out);
  Put("user/.pellmor-io/logs/pellmord.err.log", err);
  auto bundle = buildDiagnoseBundle(ctx_, false, {}, paths_);
  ASSERT_TRUE(bundle) << bundle.error().Message();
  EXPECT_LE(bundle->ArchiveSize, kDiagnoseUploadMaxBytes);
  auto members = readTarGz(fileBytes(*bundle->Archive));
  ASSERT_EQ(members.size(), 4u);
  const std::string& kept = members[0].second.body;
  // More than the repeated part must be kept, so the cut has to fall within the incompressible
  // lines. The next check, that something was cut, also keeps the index below from wrapping
  // around.
  ASSERT_GT(kept.size(), repeated.size());
  ASSERT_LT(kept.size(), jsonl.size());
  EXPECT_TRUE(jsonl.ends_with(kept));
  // The byte just before the kept part must end a line. With 10 bytes and 4 kept, the member
  // starts at offset 6 and byte 5 is the newline.
  EXPECT_EQ(jsonl[jsonl.size() - kept.size() - 1], '\n');
  EXPECT_EQ(members[1].second.body, out);
  EXPECT_EQ(members[2].second.body, err);
  auto info = nlohmann::json::parse(members[3].second.body);
  EXPECT_EQ(info["log_bytes_left_out"],
            (nlohmann::json{{"logs/pellmord.jsonl", jsonl.size() - kept.size()},
                            {"logs/pellmord.out.log", 0},
                            {"logs/pellmord.err.log", 0}}));
  // Offset is the number of bytes left out and SourceSize the whole length, so their difference is
  // the member's size.
  EXPECT_EQ(bundle->Entries[0].Offset, jsonl.size() - kept.size());
  EXPECT_EQ(bundle->Entries[0].SourceSize, jsonl.size());
}

// An attachment larger than the bound by itself: no upload takes the bundle,
// which is refused before anything is read or sent, and the logs still keep
// their newest lines (a small log whole).
TEST_F(DiagnoseTest, AnAttachmentPastTheBoundIsRefusedBeforeTheUpload) {
  ASSERT_FALSE(EnsureBaseDirs(paths_));
  const std::string log = testing::IncompressibleLogLines(100 * 1000, 3);
  Put("user/.pellmor-io/logs/pellmord.jsonl", log);
  // 26214400 * 3 / 2 is 39,321,600 bytes of text that hardly compresses, so this attachment alone
  // passes the bound. Building still succeeds, as the bundle can be kept locally; only the upload
  // refuses it.
  Put("big.txt", testing::IncompressibleLogLines(kDiagnoseUploadMaxBytes * 3 / 2, 4));
  auto bundle = buildDiagnoseBundle(ctx_, false, {P("big.txt")}, paths_);
  ASSERT_TRUE(bundle) << bundle.error().Message();
  EXPECT_GT(bundle->ArchiveSize, kDiagnoseUploadMaxBytes);
  ASSERT_EQ(names(bundle->Entries),
            (std::vector<std::string>{"logs/pellmord.jsonl", "attachments/big.txt", "system.json"}));
  EXPECT_EQ(bundle->Entries[0].MemberSize(), log.size());
  // Nothing listens there: the refusal comes before any connection.
  auto sent = uploadDiagnoseBundle(ctx_, "http://127.0.0.1:9", *bundle);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "bundle exceeds 26214400 bytes");
}

// The name table shows the order of the steps. Each character outside the kept set becomes its own
// "-", so " (" gives "--", while the two bytes of an accented letter give one. The cut to 80 bytes
// comes before the trimming: 79 x's and ".-yy" are cut after the ".", which is then trimmed,
// leaving 79.
TEST_F(DiagnoseTest, AttachmentNamesAndErrors) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {" my report (1).txt", "my-report--1-.txt"},
           {"...", ""},
           {"-.a.-", "a"},
           {"r\xc3\xa9sum\xc3\xa9.pdf", "r-sum-.pdf"},
           {"bad\xff" "byte", "bad-byte"},
           {std::string(90, 'x') + "-y", std::string(80, 'x')},
           {std::string(79, 'x') + ".-yy", std::string(79, 'x')},
       }) {
    EXPECT_EQ(sanitizeDiagnoseAttachmentName(in), want) << in;
  }
  // A file named "..." has nothing left after trimming, so a fixed name takes its place. The
  // position prefix is put before that name as well.
  Put("...", "dots");
  auto dots = diagnoseAttachmentEntry(P("..."), 0);
  ASSERT_TRUE(dots) << dots.error().Message();
  EXPECT_EQ(dots->Name, "attachments/attachment.txt");
  auto second = diagnoseAttachmentEntry(P("..."), 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Name, "attachments/02-attachment.txt");

  auto missing = diagnoseAttachmentEntry(P("nope.txt"), 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("read include-file: ")) << missing.error().Message();
  auto dir = diagnoseAttachmentEntry(P("user"), 0);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "include-file must be a file, not a directory");

  // A file that disappears between the listing and the read fails the build.
  Put("gone.txt", "x");
  // The first call shows that the entry is good while the file exists. The same entry then fails
  // once the name is gone, because Optional is false by default and a missing source is an error
  // for it.
  auto entries = materializeEntries({{.Name = "attachments/gone.txt", .Source = P("gone.txt")}});
  ASSERT_TRUE(entries);
  ASSERT_FALSE(base::Unlink(P("gone.txt")));
  auto failed = materializeEntries({{.Name = "attachments/gone.txt", .Source = P("gone.txt")}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("read attachments/gone.txt: ")) << failed.error().Message();
}

// The snapshot must differ from the store only in what is sanitized: the binding row stays with
// its current attempt blanked, and the attempt rows go. The store is filled and closed first, so
// the later byte comparison does not run beside an open writer.
TEST_F(DiagnoseTest, SnapshotDropsCodexCapabilitiesAndLeavesTheStoreAlone) {
  ASSERT_FALSE(EnsureBaseDirs(paths_));
  {
    auto store = OpenStore(ctx_, paths_);
    ASSERT_TRUE(store) << store.error().Message();
    CodexListenBinding b = testing::CodexTestBinding();
    ASSERT_FALSE(store->PutCodexListenBinding(ctx_, b));
    ASSERT_FALSE(store->PutCodexListenAttempt(ctx_, b, testing::CodexTestAttempt(b)));
    ASSERT_FALSE(store->Close());
  }
  // Confirms that the live store really holds the attempt id; without this, an empty value in the
  // snapshot would prove nothing.
  ASSERT_EQ(Query(paths_.History, "SELECT current_attempt_id FROM codex_listen_bindings"), "op_1");
  auto before = base::ReadFile(paths_.History);
  ASSERT_TRUE(before);

  ASSERT_FALSE(base::MkdirAll(P("tmp"), 0700));
  // Points temporary files at an empty folder, so a copy made outside workRoot would show up
  // there.
  SetEnv("TMPDIR", P("tmp"));
  const auto homeBefore = base::ReadDir(paths_.Home);
  ASSERT_TRUE(homeBefore);
  auto snap = sanitizedDiagnoseHistory(paths_.History, paths_.Home);
  ASSERT_TRUE(snap) << snap.error().Message();
  ASSERT_TRUE(snap->Existed);
  // No copy was made outside the home, and none is left in it.
  EXPECT_EQ(List("tmp"), std::vector<std::string>{});
  EXPECT_EQ(base::ReadDir(paths_.Home)->size(), homeBefore->size());
  EXPECT_EQ(*base::ReadFile(paths_.History), *before);
  // The snapshot is only an open descriptor, and Query needs a path, so its bytes are written to a
  // named file first.
  Put("snap.sqlite", fileBytes(*snap->File));
  EXPECT_EQ(snap->Size, Get("snap.sqlite").size());
  EXPECT_EQ(Query(P("snap.sqlite"), "SELECT COUNT(*) FROM codex_listen_bindings"), "1");
  EXPECT_EQ(Query(P("snap.sqlite"), "SELECT current_attempt_id FROM codex_listen_bindings"), "");
  EXPECT_EQ(Query(P("snap.sqlite"), "SELECT COUNT(*) FROM codex_listen_attempts"), "0");
  EXPECT_EQ(Query(paths_.History, "SELECT COUNT(*) FROM codex_listen_attempts"), "1");

}

// Sanitizing must not require the Codex tables. A database without them is copied unchanged, and a
// store that does not exist gives Existed false instead of an error.
TEST_F(DiagnoseTest, SnapshotOfAStoreWithoutCodexTablesIsAPlainCopy) {
  ASSERT_FALSE(base::MkdirAll(P("plain"), 0700));
  {
    auto db = base::sqlite::Database::Open(P("plain/history.sqlite"));
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->ExecScript("CREATE TABLE t(x TEXT); INSERT INTO t VALUES ('kept');"));
  }
  auto snap = sanitizedDiagnoseHistory(P("plain/history.sqlite"), P("plain"));
  ASSERT_TRUE(snap) << snap.error().Message();
  Put("snap.sqlite", fileBytes(*snap->File));
  EXPECT_EQ(Query(P("snap.sqlite"), "SELECT x FROM t"), "kept");

  auto none = sanitizedDiagnoseHistory(P("plain/missing.sqlite"), P("plain"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Existed);
  // A file that is not a database fails, naming the step, and leaves no
  // snapshot directory behind.
  ASSERT_FALSE(base::MkdirAll(P("tmp"), 0700));
  SetEnv("TMPDIR", P("tmp"));
  // 4096 bytes of "x" lack the header of an SQLite database, so the file exists but cannot be
  // copied as one.
  Put("plain/bad.sqlite", std::string(4096, 'x'));
  auto bad = sanitizedDiagnoseHistory(P("plain/bad.sqlite"), P("plain"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("snapshot bus/history.sqlite: ")) << bad.error().Message();
  EXPECT_EQ(List("tmp"), std::vector<std::string>{});
  // workRoot is "plain" here, so a work folder left behind by the failed run would be listed in
  // it.
  for (const std::string& name : List("plain")) EXPECT_EQ(name.find("diagnostics-history-"), std::string::npos) << name;
}

TEST_F(DiagnoseTest, WritesPrivateBundleFiles) {
  // The archive as buildDiagnoseBundle leaves it: an open file.
  auto archiveOf = [&](const std::string& bytes) {
    Put("archive.bin", bytes);
    auto fd = base::Open(P("archive.bin"), O_RDONLY);
    EXPECT_TRUE(fd) << fd.error().Message();
    return std::move(*fd);
  };
  base::Fd archive = archiveOf("archive");
  // The size is passed separately from the descriptor and must match its content: 7 for "archive".
  // An empty output selects the home's diagnostics folder.
  auto path = writeDiagnoseBundle("", archive.get(), 7, paths_);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(base::filepath::Dir(*path), paths_.Home + "/diagnostics");
  std::string name = base::filepath::Base(*path);
  EXPECT_TRUE(name.starts_with("pellmor-diagnose-") && name.ends_with(".tar.gz")) << name;
  // The time stamp has a fixed width, so comparing lengths works for any moment and also rules out
  // a numbered "-<n>" name in a fresh home.
  EXPECT_EQ(name.size(), std::string("pellmor-diagnose-20260101-000000.tar.gz").size());
  EXPECT_EQ(base::Lstat(*path)->Perm(), 0600u);
  EXPECT_EQ(base::Lstat(paths_.Home + "/diagnostics")->Perm(), 0700u);

  // An explicit output may already exist. Its old content is longer than the new, so a write
  // without truncation would leave a tail, and its mode 0640 must survive.
  Put("out.tgz", "old content that is longer", 0640);
  base::Fd fresh = archiveOf("new");
  auto out = writeDiagnoseBundle(P("out.tgz"), fresh.get(), 3, paths_);
  ASSERT_TRUE(out);
  EXPECT_EQ(Get("out.tgz"), "new");
  EXPECT_EQ(Perm("out.tgz"), 0640u);
  // The same descriptor is written out a second time, so the write must not depend on the file
  // position the first one left. A newly created file gets 0600.
  ASSERT_TRUE(writeDiagnoseBundle(P("fresh.tgz"), fresh.get(), 3, paths_));
  EXPECT_EQ(Get("fresh.tgz"), "new");
  EXPECT_EQ(Perm("fresh.tgz"), 0600u);
}

TEST(DiagnoseText, HumanBytesSummaryAndPrompt) {
  for (const auto& [n, want] : std::vector<std::pair<uint64_t, std::string>>{
           {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"}, {26214400, "25.0 MiB"},
           {1ull << 30, "1.0 GiB"}}) {
    EXPECT_EQ(humanBytes(n), want);
  }
  // The log entry has a File pointer that is not null but holds no open file. That is enough for
  // MemberSize to use the offsets: 4096 - 1024 = 3072 bytes, printed as 3.0 KiB. Names are padded
  // to the longest one plus two spaces.
  std::ostringstream out;
  // A log cut to its newest part says of how much.
  printBundleSummary(out,
                     {{.Name = "system.json", .Body = "abc"},
                      {.Name = "logs/pellmord.jsonl", .Body = std::string(2048, 'x')},
                      {.Name = "logs/pellmord.out.log", .Tail = true, .File = std::make_shared<base::Fd>(),
                       .Offset = 1024, .SourceSize = 4096}},
                     "/h/b.tar.gz", 1536);
  EXPECT_EQ(out.str(),
            "Diagnostics bundle contents:\n"
            "  system.json            3 B\n"
            "  logs/pellmord.jsonl    2.0 KiB\n"
            "  logs/pellmord.out.log  3.0 KiB (the newest lines of 4.0 KiB)\n"
            "\n"
            "Bundle: /h/b.tar.gz (1.5 KiB compressed)\n");

  // An answer without a newline, as in "YES", still counts, while "yess" does not: the whole
  // trimmed answer is compared, not its beginning.
  for (const auto& [input, want] : std::vector<std::pair<std::string, bool>>{
           {"Y\n", true}, {" yes \n", true}, {"YES", true}, {"\n", false}, {"n\n", false}, {"", false}, {"yess\n", false}}) {
    std::istringstream in(input);
    std::ostringstream prompt;
    auto yes = promptYesNo(in, prompt, "Send?");
    ASSERT_TRUE(yes);
    EXPECT_EQ(*yes, want) << input;
    EXPECT_EQ(prompt.str(), "\nSend? [y/N] ");
  }
  EXPECT_EQ(resolveDiagnoseBaseURL("http://x.example/"), "http://x.example");
  // Just one slash is removed, so a doubled one keeps its first.
  EXPECT_EQ(resolveDiagnoseBaseURL("http://x.example//"), "http://x.example/");
}

// The fixture for uploads: a running fake service and a recorder for the diagnostics requests it
// receives.
class DiagnoseUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto svc = testing::FakeService::Start();
    ASSERT_TRUE(svc) << svc.error().Message();
    svc_ = std::move(*svc);
    diag_.emplace(*svc_);
  }
  std::unique_ptr<testing::FakeService> svc_;
  // Built from *svc_, so it can only be made after the service has started. Being declared after
  // svc_, it is destroyed before it.
  std::optional<testing::FakeDiagnostics> diag_;
  base::Context ctx_ = base::Background();
};

TEST_F(DiagnoseUploadTest, SendsTheBundleWithTheCLIHeadersOnly) {
  // The base URL gets an extra slash on purpose; the recorded target must still have a single one
  // before "api".
  auto id = uploadDiagnoseBundle(ctx_, svc_->BaseURL() + "/", "gzbytes");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, testing::FakeDiagnostics::ReferenceID(1));
  auto uploads = diag_->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& r = uploads[0];
  EXPECT_EQ(r.Target, "/api/diagnostics");
  EXPECT_EQ(r.Body, "gzbytes");
  EXPECT_EQ(r.Header("Content-Type"), "application/gzip");
  EXPECT_EQ(r.Header("User-Agent"), "pellmor-cli/" + Version());
  EXPECT_EQ(r.Header("X-Pellmor-CLI-Version"), Version());
  EXPECT_EQ(r.Header("X-Pellmor-CLI-OS-Arch"), std::string(diagnoseBuildOS()) + "/" + std::string(diagnoseBuildArch()));
  // The upload carries no credentials: neither header may be present at all.
  EXPECT_FALSE(r.Header("Authorization"));
  EXPECT_FALSE(r.Header("Cookie"));
}

TEST_F(DiagnoseUploadTest, AnswersOtherThanAnIDFail) {
  struct Case {
    testing::FakeHTTPResponse answer;
    std::string want;
  };
  // A success status is not enough: without a non-empty "id" in an object, the answer is an error
  // that quotes the body. Other statuses are reported by number. In both forms the body is
  // trimmed, so " too large \n" becomes "too large".
  for (const Case& c : std::vector<Case>{
           {{.Status = 200, .Body = "{}"}, "invalid server response: {}"},
           {{.Status = 201, .Body = "{\"id\":\"\"}\n"}, "invalid server response: {\"id\":\"\"}"},
           {{.Status = 202, .Body = "[1]"}, "invalid server response: [1]"},
           {{.Status = 413, .Body = " too large \n"}, "server returned 413: too large"},
           {{.Status = 500, .Body = ""}, "server returned 500: "},
       }) {
    svc_->ScriptAnswer("/api/diagnostics", c.answer);
    auto id = uploadDiagnoseBundle(ctx_, svc_->BaseURL(), "x");
    ASSERT_FALSE(id) << c.want;
    EXPECT_EQ(id.error().Message(), c.want);
  }
}

TEST_F(DiagnoseUploadTest, SizeBoundIsCheckedBeforeSending) {
  // The bound is inclusive: exactly 26214400 bytes are sent, and one more is refused. The archive
  // is taken by value, so the string is still intact here for the extra byte.
  std::string archive(kDiagnoseUploadMaxBytes, 'a');
  auto sent = uploadDiagnoseBundle(ctx_, svc_->BaseURL(), archive);
  ASSERT_TRUE(sent) << sent.error().Message();
  archive.push_back('b');
  auto refused = uploadDiagnoseBundle(ctx_, svc_->BaseURL(), archive);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "bundle exceeds 26214400 bytes");
  // Still one upload, the first: the refused archive never reached the service.
  ASSERT_EQ(diag_->Uploads().size(), 1u);
  EXPECT_EQ(diag_->Uploads()[0].Body.size(), kDiagnoseUploadMaxBytes);
}

TEST_F(DiagnoseUploadTest, FollowsARedirectThatKeepsThePost) {
  svc_->ScriptAnswer("/api/diagnostics",
                     {.Status = 307, .Headers = {{"Location", "/v2/api/diagnostics"}}, .Body = ""});
  // The new address is routed for POST only and echoes the body, so "moved-b" proves that both the
  // method and the body survived the 307.
  svc_->Route("POST", "/v2/api/diagnostics", [](const testing::FakeHTTPRequest& req) {
    return testing::FakeHTTPResponse{.Status = 201, .Body = "{\"id\":\"moved-" + req.Body + "\"}"};
  });
  auto id = uploadDiagnoseBundle(ctx_, svc_->BaseURL(), "b");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "moved-b");
}

}  // namespace
}  // namespace pellmorbus
