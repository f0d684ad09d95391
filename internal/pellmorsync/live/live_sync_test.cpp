/*
 * Drives RunLiveSync on a second thread against a fake service and a fake clock. The loop reports
 * its steps through the LiveLoopStep seam; the fixture counts them, and the tests wait for a count
 * instead of sleeping. The usual path is Start, send frames, WaitEvents until they are handled,
 * Flush to move the clock past the debounce, then look at the cursor file, the service's request
 * counts and the result from Finish. Events must be handled before the clock moves, because the
 * debounce runs from the last one.
 */
#include "internal/pellmorsync/live/live_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorsync/constants.h"
#include "internal/pellmorsync/engine/pass_fixture.h"
#include "internal/pellmorsync/engine/sync_pass.h"
#include "internal/pellmorsync/engine/test_fixture.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_request_count.h"
#include "internal/testing/fake_service_library.h"
#include "internal/testing/fake_service_sync_live.h"
#include "internal/testing/wait.h"

namespace pellmorsync::detail {
namespace {

using pellmorbus::testing::FakeHTTPRequest;
using pellmorbus::testing::FakeHTTPResponse;
using pellmorbus::testing::FakeLibrary;
using pellmorbus::testing::FakeLiveSync;
using pellmorbus::testing::FakeService;
using ::testing::HasSubstr;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kKey = "pmls_live_key";

// The live loop's clock, moved only by the test.
class FakeLiveClock {
 public:
  // Puts two seams under the test's control: reads of the time return ns_, and whoever watches the
  // clock leaves a callback here and gets back the function that removes it.
  FakeLiveClock()
      : now_(LiveClockNow,
             [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load())); }),
        watch_(WatchLiveClock, [this](std::function<void()> moved) {
          std::lock_guard lock(mu_);
          int id = nextID_++;
          watchers_[id] = std::move(moved);
          // Removes by id, so the order in which watchers leave does not matter and a second call
          // erases nothing. It takes mu_, which Advance holds while it runs the callbacks, so it
          // must not be called from inside one.
          return std::function<void()>([this, id] {
            std::lock_guard l(mu_);
            watchers_.erase(id);
          });
        }) {}

  // Moves the time first and wakes the watchers second, so a woken loop already reads the new
  // time. ns_ is atomic because the loop reads it without mu_.
  void Advance(std::chrono::nanoseconds d) {
    ns_ += d.count();
    std::lock_guard lock(mu_);
    for (auto& [id, moved] : watchers_) moved();
  }

 private:
  // Starts at 1000 h, not zero, so a time point minus the loop's longest window (90 s) is still
  // positive.
  std::atomic<int64_t> ns_{std::chrono::nanoseconds(1000h).count()};
  std::mutex mu_;
  std::map<int, std::function<void()>> watchers_;
  int nextID_ = 0;
  // The overrides come after the members their lambdas capture: destruction runs in reverse, so
  // they go before the mutex and the map.
  base::ScopedOverride<std::chrono::steady_clock::time_point()> now_;
  base::ScopedOverride<std::function<void()>(std::function<void()>)> watch_;
};

// A home configured for live sync against the fake service; the live
// loop runs on a thread of its own with the fake clock.
class LiveTest : public LibraryHomeTest {
 protected:
  void SetUp() override {
    SyncStateTest::SetUp();
    StartLibrary(kKey);
    // A failed ASSERT in StartLibrary returns only from that function; without this check the
    // set-up would go on with a half-made service.
    if (HasFatalFailure()) return;
    Configure();
    // Counts the loop's steps under their names; WaitStep and Steps read these counts.
    steps_.emplace(LiveLoopStep, [this](std::string_view step) { AddStep(step); });
    stderr_.emplace(pellmorsync::WriteStderr, [](std::string_view) {});
  }
  // The tree on a memory file system (for tests that flush a lot).
  void UseMemoryFs() {
    auto st = openSyncState(base::Background(), Paths());
    ASSERT_TRUE(st);
    st_ = std::move(*st);
    MoveToMemoryFs();
    CloseState();
    // Written again after the move and needed before Start: without a config.json the call ends
    // with ErrNotExist and never connects.
    Configure();
  }
  void Configure() {
    // The key id fixes the cursor file's name, live-cursor-key_1, which CursorFile and the tests
    // spell out.
    WriteLibraryConfig(Config{.KeyID = "key_1", .BackgroundSync = true, .LiveSyncEnabled = true});
  }
  // A test that stopped at a failed ASSERT can leave the call running. Destroying a joinable
  // std::thread terminates the process, so the call is cancelled and joined here, and only then
  // does the service go away that it talks to.
  void TearDown() override {
    if (runner_.joinable()) {
      if (cancel_) cancel_();
      runner_.join();
    }
    svc_.reset();
    SyncStateTest::TearDown();
  }

  FakeLiveSync& Live() { return svc_->LiveSync(); }

  // The document holds the content; the row places it in the tree. With the row named like the
  // slug, d000 ends up as "My Files/d000.md".
  void AddDoc(const std::string& slug, std::vector<std::string> history) {
    Lib().PutDocument({.Slug = slug, .Title = slug, .History = std::move(history), .Role = "owner", .ReadOnly = false});
    Lib().PutRow({.VisibleInstanceID = "vi_" + slug, .Section = "my-files", .Name = slug, .DocSlug = slug});
  }
  // n documents d000, d001, ... placed by a full pass.
  void PlaceDocs(int n) {
    for (int i = 0; i < n; ++i) AddDoc(fmt::format("d{:03}", i), {"# d\n"});
    // This pass leaves the local files current, so a later targeted refresh without a new edit
    // counts as NotModified and writes nothing.
    auto res = Once(base::Background(), Options());
    ASSERT_TRUE(res) << res.error().Message();
  }

  void AddStep(std::string_view name) {
    {
      std::lock_guard lock(stepsMu_);
      ++counts_[std::string(name)];
    }
    stepsCv_.notify_all();
  }
  // The counts run for the whole test, across connections, and are never reset. To wait for a new
  // step, take the count first and wait for one more.
  int Steps(std::string_view name) {
    std::lock_guard lock(stepsMu_);
    return counts_[std::string(name)];
  }
  // Until the loop has taken n such steps; false (with the reason) when the
  // call ended before.
  bool WaitStep(std::string_view name, int n) {
    std::unique_lock lock(stepsMu_);
    // The predicate also gives way when the call has ended, so a test whose connection died fails
    // at once and not after kHangBound.
    bool ok = stepsCv_.wait_for(lock, pellmorbus::testing::kHangBound,
                                [&] { return counts_[std::string(name)] >= n || callEnded_; });
    // The count is looked at before the reason: a step reached just before the call ended is still
    // a success.
    if (counts_[std::string(name)] >= n) return true;
    ADD_FAILURE() << (ok ? "the call ended: " + end_.Err.Message() : "no " + std::string(name));
    return false;
  }

  // Starts one connection and waits until its first keep-alive is out.
  void Start() {
    // Each connection gets its own context, since a cancelled one cannot be used again. An earlier
    // call must have gone through Finish: assigning to runner_ while it is joinable terminates the
    // process.
    auto cc = base::WithCancel(base::Background());
    ctx_ = cc.ctx;
    cancel_ = cc.cancel;
    {
      std::lock_guard lock(stepsMu_);
      // Left true from an earlier connection, this flag would make the first WaitStep of the new
      // one give up at once.
      callEnded_ = false;
    }
    // Read before the thread exists; read later, they could already include the keep-alive and the
    // socket awaited below.
    const int keepAlives = Steps("keepalive"), sockets = Live().Connections();
    runner_ = std::thread([this] {
      LiveSyncEnd end = RunLiveSync(ctx_, Options());
      {
        std::lock_guard lock(stepsMu_);
        // Stored under the same lock as the flag, so whoever sees callEnded_ also sees the
        // complete end_.
        end_ = end;
        callEnded_ = true;
      }
      stepsCv_.notify_all();
    });
    ASSERT_TRUE(WaitStep("keepalive", keepAlives + 1));
    // The fake has the socket: what it sends from now on reaches the loop.
    ASSERT_TRUE(Live().WaitForConnections(sockets + 1));
  }
  bool Ended() {
    std::lock_guard lock(stepsMu_);
    return callEnded_;
  }
  // Only waits; the test must already have closed the sockets, cancelled or let the time-out pass.
  // After the join no other thread writes end_, so it is read without the lock.
  LiveSyncEnd Finish() {
    {
      std::unique_lock lock(stepsMu_);
      EXPECT_TRUE(stepsCv_.wait_for(lock, pellmorbus::testing::kHangBound, [&] { return callEnded_; }));
    }
    runner_.join();
    return end_;
  }
  // n counts from the start of the test, not from the last call: the heartbeat test waits for 1,
  // then 3, then 4. The step is reported after the handling, so the event's effects are there on
  // return.
  bool WaitEvents(std::string_view type, int n) { return WaitStep("event:" + std::string(type), n); }
  // One debounce later, waits for the flush and the keep-alive after it.
  void Flush() {
    // Needs pending work, or no flush follows and the wait fails. Both counts are taken before the
    // clock moves, because the loop may flush before Advance returns. Waiting for the keep-alive
    // as well stops it from being mistaken for a later one.
    const int flushes = Steps("flush"), keepAlives = Steps("keepalive");
    clock_.Advance(kLiveDebounce);
    ASSERT_TRUE(WaitStep("flush", flushes + 1));
    ASSERT_TRUE(WaitStep("keepalive", keepAlives + 1));
  }

  // Opcode 1 is a text frame. The text goes out as written, so the test chooses the cursor; Emit
  // has the fake assign one and returns it.
  void SendText(const std::string& text) { Live().SendFrame(1, text); }
  std::string CursorFile() {
    auto data = base::ReadFile(SyncDir() + "/live-cursor-key_1");
    return data ? *data : "<none>";
  }
  std::string SyncDir() { return P(SyncRel()); }
  // A missing file gives null and broken JSON a discarded value; neither throws here.
  json Status() {
    auto data = base::ReadFile(SyncDir() + "/live-status.json");
    return data ? json::parse(*data, nullptr, false) : json();
  }
  // An open descriptor of the file as it is now: once the file is replaced
  // by a rename, the held one has no name left (and keeps its bytes).
  struct Held {
    int fd = -1;
    ~Held() {
      if (fd >= 0) ::close(fd);
    }
    // A rewrite in place keeps the link count at 1 and gives false, and so does a file that could
    // not be opened.
    bool Replaced() const {
      struct stat sb{};
      return fd >= 0 && ::fstat(fd, &sb) == 0 && sb.st_nlink == 0;
    }
  };
  // Handed out by pointer because a copied Held would close the same descriptor twice.
  std::unique_ptr<Held> Hold(const std::string& path) {
    auto h = std::make_unique<Held>();
    h->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(h->fd, 0) << path;
    return h;
  }
  // Stands for the number of full passes. PlaceDocs has already made one, so tests compare with a
  // count taken after it.
  int SnapshotRequests() {
    return static_cast<int>(pellmorbus::testing::CountRequests(*svc_, "/auth/library-sync/snapshot"));
  }

  // Built with the fixture itself, so the fake time is in place before a test can start the loop.
  FakeLiveClock clock_;
  // Guards counts_ and callEnded_, and end_ until the thread is joined.
  std::mutex stepsMu_;
  std::condition_variable stepsCv_;
  std::map<std::string, int> counts_;
  bool callEnded_ = false;
  std::optional<base::ScopedOverride<void(std::string_view)>> steps_;
  std::optional<base::ScopedOverride<void(std::string_view)>> stderr_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread runner_;
  LiveSyncEnd end_;
};

// The last key id holds a two-byte UTF-8 letter that becomes a single "_": replacement goes by
// character, not by byte.
TEST(LiveCursorFile, NamesAndContents) {
  pellmorbus::Paths paths;
  paths.Home = "/h";
  struct Case {
    std::string keyID, name;
  } cases[] = {{"a/b", "live-cursor-a_b"},
               {"", "live-cursor-default"},
               {"Key-1_z", "live-cursor-Key-1_z"},
               {"k\xc3\xa9y.1", "live-cursor-k_y_1"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base::filepath::Base(liveCursorFile(paths, Config{.KeyID = c.keyID})), c.name) << c.keyID;
  }
}

// Unknown fields are ignored and a null revision counts as none, but one known field of the wrong
// type, such as revision "7" as a string, rejects the whole text.
TEST(LiveEvents, DecodingDropsWhatIsNotAnEvent) {
  auto ev = decodeLiveEvent(
      R"({"type":"document_projection_changed","event_id":"e1","cursor":"c1","slug":"plan","revision":7,)"
      R"("content_hash":"ab","updated_at":"t","reason":"edit","extra":{"x":1}})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Slug, "plan");
  EXPECT_EQ(ev->Revision, 7);
  EXPECT_EQ(ev->Reason, "edit");
  EXPECT_FALSE(decodeLiveEvent(R"({"type":"pong","revision":null})")->Revision);
  for (const char* bad : {"not json", "[1]", R"({"type":5})", R"({"type":"x","revision":"7"})",
                          R"({"type":"x","slug":["a"]})"}) {
    EXPECT_FALSE(decodeLiveEvent(bad)) << bad;
  }
}

// Revisions 5, 7 and 6 of one document within the debounce: one refresh,
// with the event of revision 7 (whose cursor is the one committed).
TEST_F(LiveTest, OneRefreshPerDocumentWithTheHighestRevision) {
  AddDoc("plan", {"# 1\n", "# 2\n", "# 3\n", "# 4\n", "# 5\n", "# 6\n", "# 7\n"});
  ASSERT_TRUE(Once(base::Background(), Options()));
  const int before = DocRequests("plan");
  ASSERT_NO_FATAL_FAILURE(Start());
  // The highest revision comes neither first nor last, so keeping the first event or the last one
  // would both commit the wrong cursor.
  std::string c5 = Live().Emit(R"({"type":"document_projection_changed","slug":"plan","revision":5})");
  std::string c7 = Live().Emit(R"({"type":"document_projection_changed","slug":"plan","revision":7})");
  std::string c6 = Live().Emit(R"({"type":"document_projection_changed","slug":"plan","revision":6})");
  ASSERT_TRUE(WaitEvents("document_projection_changed", 3));
  EXPECT_EQ(DocRequests("plan"), before) << "nothing before the debounce";
  ASSERT_NO_FATAL_FAILURE(Flush());
  EXPECT_EQ(DocRequests("plan"), before + 1);
  EXPECT_EQ(CursorFile(), c7 + "\n");
  // The keep-alive right after the flush carries the committed cursor.
  ASSERT_TRUE(Live().WaitForTexts(2));
  EXPECT_EQ(Live().Texts().back(), R"({"type":"ping","cursor":")" + c7 + "\"}");

  Live().CloseSockets();
  LiveSyncEnd end = Finish();
  EXPECT_TRUE(base::Is(end.Err, base::ErrEOF)) << end.Err.Message();
  // All three events count, but the one refresh finds revision 7 already placed by the pass above,
  // hence one NotModified and no file written.
  EXPECT_EQ(end.Result, (LiveSyncResult{.EventsProcessed = 3, .NotModified = 1}));
}

TEST_F(LiveTest, HeartbeatsCommitAtOnceOnlyWhenNothingIsPending) {
  PlaceDocs(1);
  ASSERT_NO_FATAL_FAILURE(Start());
  SendText(R"({"type":"heartbeat","cursor":"c9"})");
  ASSERT_TRUE(WaitEvents("heartbeat", 1));
  EXPECT_EQ(CursorFile(), "c9\n");
  auto first = Hold(SyncDir() + "/live-cursor-key_1");

  // Held while work is pending, then committed as the highest cursor.
  SendText(R"({"type":"document_projection_changed","slug":"d000","cursor":"d1"})");
  SendText(R"({"type":"heartbeat","cursor":"e5"})");
  // The lowest cursor comes last: of d1, e5 and a1 the flush must commit e5, not the latest to
  // arrive.
  SendText(R"({"type":"heartbeat","cursor":"a1"})");
  ASSERT_TRUE(WaitEvents("heartbeat", 3));
  EXPECT_EQ(CursorFile(), "c9\n");
  ASSERT_NO_FATAL_FAILURE(Flush());
  EXPECT_EQ(CursorFile(), "e5\n");
  EXPECT_TRUE(first->Replaced()) << "replaced by rename, not rewritten in place";

  // A lower held heartbeat loses to the event's cursor.
  SendText(R"({"type":"document_projection_changed","slug":"d000","cursor":"f2"})");
  SendText(R"({"type":"heartbeat","cursor":"f1"})");
  ASSERT_TRUE(WaitEvents("heartbeat", 4));
  ASSERT_NO_FATAL_FAILURE(Flush());
  EXPECT_EQ(CursorFile(), "f2\n");
  struct stat sb{};
  ASSERT_EQ(::stat((SyncDir() + "/live-cursor-key_1").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
}

// 61 documents: one full pass. 60 twice in a minute: 120 refreshes one by
// one. A third batch within the minute: a full pass.
TEST_F(LiveTest, TargetedRefreshesAreBounded) {
  ASSERT_NO_FATAL_FAILURE(UseMemoryFs());
  PlaceDocs(61);
  ASSERT_NO_FATAL_FAILURE(Start());
  const int passes = SnapshotRequests();
  // Running total over the batches, because WaitEvents counts from the start of the test.
  int changes = 0;
  auto batch = [&](int n) {
    for (int i = 0; i < n; ++i) {
      SendText(json{{"type", "document_projection_changed"}, {"slug", fmt::format("d{:03}", i)}}.dump());
    }
    changes += n;
    ASSERT_TRUE(WaitEvents("document_projection_changed", changes));
    // Moves the clock by 2 s only, so all four batches fall within one 60 s budget window.
    ASSERT_NO_FATAL_FAILURE(Flush());
  };
  // A full pass fetches every document once; a targeted refresh one.
  const int first = DocRequests("d000"), last = DocRequests("d060");
  // 61 is one above kLiveMaxTargeted, so a pass runs. It takes nothing from the budget: the next
  // two batches still get their full 120 refreshes.
  ASSERT_NO_FATAL_FAILURE(batch(61));
  EXPECT_EQ(SnapshotRequests(), passes + 1);
  EXPECT_EQ(DocRequests("d000"), first + 1);
  ASSERT_NO_FATAL_FAILURE(batch(60));
  ASSERT_NO_FATAL_FAILURE(batch(60));
  EXPECT_EQ(SnapshotRequests(), passes + 1);
  // One fetch by the pass and two targeted ones. The batches of 60 end at d059, so d060 has only
  // the pass's fetch.
  EXPECT_EQ(DocRequests("d000"), first + 3);
  EXPECT_EQ(DocRequests("d060"), last + 1);
  // 120 refreshes are spent, and 60 more would exceed kLiveBudgetRefreshes, so this batch becomes
  // a pass although 60 alone is allowed.
  ASSERT_NO_FATAL_FAILURE(batch(60));
  EXPECT_EQ(SnapshotRequests(), passes + 2);
  EXPECT_EQ(DocRequests("d000"), first + 4);
  EXPECT_EQ(DocRequests("d060"), last + 2);

  cancel_();
  LiveSyncEnd end = Finish();
  EXPECT_TRUE(base::Is(end.Err, base::ErrCanceled)) << end.Err.Message();
  // 61 + 3 * 60 = 241 events. NotModified has only the 120 targeted refreshes; what the passes
  // find current is not in it.
  EXPECT_EQ(end.Result, (LiveSyncResult{.EventsProcessed = 241, .SnapshotRefreshes = 2, .NotModified = 120}));
}

TEST_F(LiveTest, FullPassEventsRunOnePassAndCommitTheHighestCursor) {
  PlaceDocs(2);
  ASSERT_NO_FATAL_FAILURE(Start());
  const int passes = SnapshotRequests(), fetches = DocRequests("d000");
  Live().Emit(R"({"type":"reset_required"})");
  Live().EmitChange("d000");
  Live().Emit(R"({"type":"snapshot_invalidated"})");
  std::string last = Live().EmitChange("d001");
  // The reset_required event is not waited for by name; it went out first on the same socket, so
  // it was handled before these.
  ASSERT_TRUE(WaitEvents("document_projection_changed", 2));
  ASSERT_TRUE(WaitEvents("snapshot_invalidated", 1));
  ASSERT_NO_FATAL_FAILURE(Flush());
  EXPECT_EQ(SnapshotRequests(), passes + 1);
  EXPECT_EQ(DocRequests("d000"), fetches + 1) << "the pass's fetch, no targeted refresh";
  EXPECT_EQ(CursorFile(), last + "\n");

  // Work that is pending when the stream closes is flushed first.
  std::string changed = Live().UpdateDocument("d000", "# d\n\nnew\n");
  // The clock has not moved since the edit, so it is the close and not the debounce that brings on
  // this flush.
  Live().CloseSockets();
  LiveSyncEnd end = Finish();
  EXPECT_TRUE(base::Is(end.Err, base::ErrEOF)) << end.Err.Message();
  EXPECT_EQ(CursorFile(), changed + "\n");
  auto file = base::ReadFile(root_ + "/My Files/d000.md");
  ASSERT_TRUE(file);
  EXPECT_THAT(*file, HasSubstr("new"));
  EXPECT_EQ(end.Result, (LiveSyncResult{.EventsProcessed = 5, .ProjectionRefreshes = 1, .SnapshotRefreshes = 1}));
}

// Frames that carry nothing for the loop leave no trace; pings are
// answered; a masked frame is read; an oversized one ends the call.
TEST_F(LiveTest, FramesTheLoopDropsOrAnswers) {
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const char* text : {R"({"type":""})", R"({"cursor":"z1"})", "not json", R"({"type":7})",
                           R"({"type":"document_projection_changed","cursor":"z2"})", R"({"type":"mystery","cursor":"z3"})",
                           R"({"type":"heartbeat"})"}) {
    SendText(text);
  }
  Live().SendFrame(9, "are you there");
  Live().SendFrame(2, "binary");
  Live().SendFrame(1, R"({"type":"heartbeat","cursor":"b7"})", /*masked=*/true);
  // The heartbeat without a cursor counts as handled too, hence two. A heartbeat commits at once
  // only when nothing is pending, so b7 in the file also shows that no earlier frame left work
  // behind.
  ASSERT_TRUE(WaitEvents("heartbeat", 2));
  EXPECT_EQ(CursorFile(), "b7\n");
  ASSERT_TRUE(Live().WaitForPongs(1));
  EXPECT_EQ(Live().Pongs(), std::vector<std::string>{"are you there"});
  EXPECT_EQ(Steps("event:document_projection_changed"), 1) << "handled, but without a slug";

  // One byte more than 64 KiB.
  Live().SendFrame(1, std::string(65537, ' '));
  LiveSyncEnd end = Finish();
  EXPECT_EQ(end.Err.Message(), "websocket frame is too large");
  // Neither heartbeats nor a change without a slug add to EventsProcessed.
  EXPECT_EQ(end.Result, LiveSyncResult{});
  EXPECT_EQ(Status()["state"], "disconnected");
}

// Without pongs the call ends at the first tick more than 90 s after the
// connection opened.
TEST_F(LiveTest, NoPongForMoreThan90SecondsEndsTheCall) {
  // Set before Start, so that even the first keep-alive stays unanswered.
  Live().WithholdPongs(true);
  ASSERT_NO_FATAL_FAILURE(Start());
  clock_.Advance(90s);
  ASSERT_TRUE(WaitStep("keepalive", 2)) << "at 90 s the peer is still given time";
  ASSERT_TRUE(Live().WaitForTexts(2));
  // 91 s is past the limit, but the loop looks only at its ticks, and the next is due 30 s after
  // the one at 90 s.
  clock_.Advance(1s);
  EXPECT_FALSE(Ended());
  // 90 + 1 + 29 = 120 s, the next tick, which ends the call.
  clock_.Advance(29s);
  LiveSyncEnd end = Finish();
  EXPECT_EQ(end.Err.Message(), "live sync websocket pong timeout");
}

// A flush that takes 120 s on the loop's clock (the service is that slow)
// is no silence of the peer: the time-out counts from the flush's end, and
// a keep-alive goes out at once.
TEST_F(LiveTest, ALongFlushDoesNotEndTheConnection) {
  PlaceDocs(1);
  Live().WithholdPongs(true);
  auto doc = Lib().Document("d000");
  ASSERT_TRUE(doc);
  svc_->Route("GET", "/docs/d000", [&](const FakeHTTPRequest&) {
    // Runs while the loop waits for this response, so the loop finds 120 s gone when its flush
    // returns.
    clock_.Advance(120s);
    json j{{"slug", "d000"},
           {"title", "d000"},
           {"markdown", doc->History.back()},
           {"revision", doc->Revision()},
           {"access_role", "owner"},
           {"access_source", "owner"},
           {"read_only", false},
           {"content_hash", FakeLibrary::HashOf(doc->History.back())},
           {"cache_lineage", ""},
           {"etag", "\"slow\""}};
    return FakeHTTPResponse{200, {}, j.dump()};
  });
  ASSERT_NO_FATAL_FAILURE(Start());
  SendText(R"({"type":"document_projection_changed","slug":"d000","cursor":"s1"})");
  ASSERT_TRUE(WaitEvents("document_projection_changed", 1));
  ASSERT_NO_FATAL_FAILURE(Flush());
  ASSERT_TRUE(WaitStep("keepalive", 2)) << "a keep-alive right after the flush";
  // By now 2 + 120 + 30 = 152 s have passed since the connection opened; only a count that
  // restarts at the flush's end keeps it alive.
  clock_.Advance(30s);
  ASSERT_TRUE(WaitStep("keepalive", 3)) << "the next tick finds the peer within its time";
  EXPECT_FALSE(Ended());
  clock_.Advance(61s);  // 91 s after the flush ended
  LiveSyncEnd end = Finish();
  EXPECT_EQ(end.Err.Message(), "live sync websocket pong timeout");
  EXPECT_EQ(end.Result.EventsProcessed, 1);
  EXPECT_EQ(CursorFile(), "s1\n");
}

// An edit on the service reaches the local file through event, debounce
// and refresh; the status file follows the connection; the next
// connection resumes after the committed cursor.
TEST_F(LiveTest, EndToEndEditStatusAndResume) {
  AddDoc("plan", {"# Plan\n"});
  ASSERT_TRUE(Once(base::Background(), Options()));
  ASSERT_NO_FATAL_FAILURE(Start());
  // A pong message is reported as an event step as well; once it is handled, the connection is up
  // and the status can be read.
  ASSERT_TRUE(WaitEvents("pong", 1));
  json status = Status();
  EXPECT_EQ(status["state"], "connected");
  EXPECT_EQ(status["root"], root_);
  EXPECT_EQ(status["base_url"], svc_->BaseURL());
  EXPECT_EQ(status["key_id"], "key_1");
  EXPECT_TRUE(base::ParseRFC3339(status.value("updated_at", "")));
  auto raw = base::ReadFile(SyncDir() + "/live-status.json");
  ASSERT_TRUE(raw);
  std::vector<std::string> keys;
  // ordered_json keeps the order of the file; plain json would sort the keys and hide a changed
  // order.
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(*raw);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "root", "base_url", "key_id", "updated_at"}));
  EXPECT_EQ(raw->back(), '\n');
  struct stat sb{};
  ASSERT_EQ(::stat((SyncDir() + "/live-status.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  auto connected = Hold(SyncDir() + "/live-status.json");

  std::string first = Live().UpdateDocument("plan", "# Plan\n\nEdited on the service.\n");
  ASSERT_TRUE(WaitEvents("document_projection_changed", 1));
  ASSERT_NO_FATAL_FAILURE(Flush());
  auto file = base::ReadFile(root_ + "/My Files/plan.md");
  ASSERT_TRUE(file);
  EXPECT_THAT(*file, HasSubstr("Edited on the service."));
  auto log = base::ReadFile(P("user/.pellmor-io/logs/pellmord.jsonl"));
  ASSERT_TRUE(log) << log.error().Message();
  EXPECT_THAT(*log, HasSubstr(R"("msg":"sync.live.event_received")"));
  EXPECT_THAT(*log, HasSubstr(R"("slug":"plan")"));
  Live().DropSockets();
  LiveSyncEnd end = Finish();
  EXPECT_TRUE(base::Is(end.Err, base::ErrEOF)) << end.Err.Message();
  EXPECT_EQ(end.Result.ProjectionRefreshes, 1);
  EXPECT_EQ(Status()["state"], "disconnected");
  EXPECT_TRUE(connected->Replaced()) << "replaced by rename, not rewritten in place";

  // Changed while nobody listened: replayed to the next connection.
  std::string missed = Live().UpdateDocument("plan", "# Plan\n\nEdited again.\n");
  ASSERT_NO_FATAL_FAILURE(Start());
  // The first connection's event is still in the count, so the replayed one is the second.
  ASSERT_TRUE(WaitEvents("document_projection_changed", 2));
  ASSERT_NO_FATAL_FAILURE(Flush());
  file = base::ReadFile(root_ + "/My Files/plan.md");
  ASSERT_TRUE(file);
  EXPECT_THAT(*file, HasSubstr("Edited again."));
  EXPECT_EQ(CursorFile(), missed + "\n");
  auto upgrades = Live().Upgrades();
  ASSERT_EQ(upgrades.size(), 2u);
  EXPECT_EQ(upgrades[0].Target, "/auth/library-sync/events?v=1");
  // The first request had no cursor to send; the second carries the one committed by the first
  // connection's flush.
  EXPECT_EQ(upgrades[1].Target, "/auth/library-sync/events?cursor=" + first + "&v=1");
  cancel_();
  end = Finish();
  EXPECT_TRUE(base::Is(end.Err, base::ErrCanceled));
}

// Cancelling drops pending work unflushed; the next connection starts from
// the committed cursor, which does not cover it.
TEST_F(LiveTest, CancelDropsPendingWork) {
  PlaceDocs(1);
  ASSERT_NO_FATAL_FAILURE(Start());
  Live().EmitChange("d000");
  // Without this wait the cancel could come before the event was read, and nothing would have been
  // pending.
  ASSERT_TRUE(WaitEvents("document_projection_changed", 1));
  const int before = DocRequests("d000");
  cancel_();
  LiveSyncEnd end = Finish();
  EXPECT_TRUE(base::Is(end.Err, base::ErrCanceled)) << end.Err.Message();
  EXPECT_EQ(DocRequests("d000"), before);
  // No cursor was committed, so the dropped change is still ahead of the next connection.
  EXPECT_EQ(CursorFile(), "<none>");
}

TEST_F(LiveTest, ConnectionRefusals) {
  Lib().RevokeKey(kKey);
  // Called directly on the test's thread: a refused connection returns by itself, so there is
  // nothing to cancel or join.
  LiveSyncEnd end = RunLiveSync(base::Background(), Options());
  EXPECT_EQ(end.Err.Message(), "live sync websocket failed: HTTP 403");
  // The upgrade request reached the service but never became a socket.
  ASSERT_EQ(Live().Upgrades().size(), 1u);
  EXPECT_EQ(Live().Connections(), 0);

  ASSERT_EQ(::unlink((SyncDir() + "/config.json").c_str()), 0);
  end = RunLiveSync(base::Background(), Options());
  EXPECT_TRUE(base::Is(end.Err, base::ErrNotExist)) << end.Err.Message();
  // Still one: without a configuration the call ends before it sends a request.
  EXPECT_EQ(Live().Upgrades().size(), 1u);
}

}  // namespace
}  // namespace pellmorsync::detail
