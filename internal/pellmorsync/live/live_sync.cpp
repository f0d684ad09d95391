// RunLiveSync: the loop and the reader task of one live events connection.
//
// The reader task reads frames and hands each event to the loop without a
// buffer (it waits until the loop takes it), answers ping control frames and
// reports the error or the close that ends the stream. The loop alone owns
// the connection's state: the remembered cursor, the pending documents, the
// full-pass flag, the held heartbeat cursor, the last pong and the refresh
// budget. Its timers read the live clock seam.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/http.h"
#include "internal/base/websocket.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorsync/engine/sync_pass.h"
#include "internal/pellmorsync/live/live_sync.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync {

namespace detail {

base::Seam<void(std::string_view)> LiveLoopStep([](std::string_view) {});

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using detail::kLiveKeepAliveInterval;
using detail::kLivePongTimeout;
using detail::kLiveDebounce;

constexpr auto kWriteDeadline = 30s;
const base::Error errPongTimeout = base::Error::New("live sync websocket pong timeout");

bool fullPassEvent(std::string_view type) {
  return type == "document_removed" || type == "snapshot_invalidated" || type == "reset_required";
}

// Raises to to from when from is higher in byte order (an empty cursor
// never replaces a set one).
void raiseCursor(std::string& to, const std::string& from) {
  if (from > to) to = from;
}

// What the reader task and the loop share, behind one mutex. Held by
// shared pointer: the context's and the clock's callbacks may outlive the
// call by a moment.
struct liveMailbox {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<LiveEvent> handed;  // the event on its way to the loop
  std::optional<base::Error> readErr;
  bool readerDone = false;
  bool stopping = false;

  void wake() {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  }
};

class liveConnection {
 public:
  liveConnection(const base::Context& ctx, const SyncOptions& options, pellmorbus::Paths paths, Config cfg,
                 base::LiveWebSocket ws)
      : ctx_(ctx),
        options_(options),
        paths_(std::move(paths)),
        cfg_(std::move(cfg)),
        ws_(std::move(ws)),
        writer_(*ws_.Conn, kWriteDeadline),
        box_(std::make_shared<liveMailbox>()) {}

  ~liveConnection() { stopReader(); }

  base::Error run(std::string cursor, LiveSyncResult& out) {
    remembered_ = std::move(cursor);
    const Clock::time_point start = LiveClockNow();
    lastPong_ = start;
    budgetStart_ = start;
    nextTick_ = start + kLiveKeepAliveInterval;
    if (base::Error err = keepAlive()) return err;

    // The reader's waits end with this connection (or with ctx).
    auto [connCtx, cancelConn] = base::WithCancel(ctx_);
    connCtx_ = connCtx;
    cancelConn_ = cancelConn;
    ws_.Conn->SetCancelFd(connCtx_.DoneFd());
    reader_ = std::thread([this] { readLoop(); });

    std::shared_ptr<liveMailbox> box = box_;
    base::Context::StopFunc stopCtxWatch = ctx_.AfterFunc([box] { box->wake(); });
    std::function<void()> stopClockWatch = WatchLiveClock([box] { box->wake(); });
    base::Error err = loop(out);
    stopClockWatch();
    (void)stopCtxWatch();
    return err;
  }

  // Ends the reader task and waits for it; the connection stays open.
  void stopReader() {
    {
      std::lock_guard lock(box_->mu);
      box_->stopping = true;
    }
    box_->cv.notify_all();
    if (cancelConn_) cancelConn_();
    if (reader_.joinable()) reader_.join();
  }

  void close() { (void)ws_.Conn->Close(); }

 private:
  // ---- the reader task ----

  void readLoop() {
    base::Error err;
    while (true) {
      auto frame = base::readWebSocketServerFrame(*ws_.Reader);
      if (!frame) {
        err = frame.error();
        break;
      }
      if (frame->Opcode == base::kWebSocketText) {
        std::optional<LiveEvent> ev = detail::decodeLiveEvent(frame->Payload);
        if (!ev || ev->Type.empty()) continue;
        if (!handOver(std::move(*ev))) return finishReader({});
      } else if (frame->Opcode == base::kWebSocketClose) {
        err = base::ErrEOF;
        break;
      } else if (frame->Opcode == base::kWebSocketPing) {
        (void)writer_.writeFrame(base::kWebSocketPong, frame->Payload);
      }
    }
    finishReader(err);
  }

  // Waits until the loop has taken ev; false when the connection stops first.
  bool handOver(LiveEvent ev) {
    std::unique_lock lock(box_->mu);
    box_->cv.wait(lock, [&] { return box_->stopping || !box_->handed; });
    if (box_->stopping) return false;
    box_->handed = std::move(ev);
    box_->cv.notify_all();
    box_->cv.wait(lock, [&] { return box_->stopping || !box_->handed; });
    return !box_->stopping;
  }

  void finishReader(base::Error err) {
    {
      std::lock_guard lock(box_->mu);
      if (err && !box_->readErr) box_->readErr = err;
      box_->readerDone = true;
    }
    box_->cv.notify_all();
  }

  // ---- the loop ----

  enum class wakeKind { kContext, kTick, kDebounce, kEvent, kReaderEnd };

  // The next thing to do, waiting for it as long as needed.
  wakeKind next(LiveEvent& ev, std::optional<base::Error>& readErr) {
    std::unique_lock lock(box_->mu);
    while (true) {
      if (ctx_.Done()) return wakeKind::kContext;
      const Clock::time_point now = LiveClockNow();
      if (now >= nextTick_) return wakeKind::kTick;
      if (debounceAt_ && now >= *debounceAt_) return wakeKind::kDebounce;
      if (box_->handed) {
        ev = std::move(*box_->handed);
        box_->handed.reset();
        box_->cv.notify_all();
        return wakeKind::kEvent;
      }
      if (box_->readerDone) {
        readErr = box_->readErr;
        return wakeKind::kReaderEnd;
      }
      Clock::time_point due = nextTick_;
      if (debounceAt_) due = std::min(due, *debounceAt_);
      // The live clock may be a test's: wait its remaining time on the real
      // clock, and wake early when it jumps (WatchLiveClock).
      box_->cv.wait_for(lock, due - now);
    }
  }

  base::Error loop(LiveSyncResult& out) {
    while (true) {
      LiveEvent ev;
      std::optional<base::Error> readErr;
      switch (next(ev, readErr)) {
        case wakeKind::kContext:
          return ctx_.Err();
        case wakeKind::kTick: {
          const Clock::time_point now = LiveClockNow();
          while (nextTick_ <= now) nextTick_ += kLiveKeepAliveInterval;
          // Counted from the last pong, or from the end of the last flush:
          // nothing is read while a flush runs, so a long one is no silence
          // of the peer.
          if (now - std::max(lastPong_, lastFlushEnd_) > kLivePongTimeout) return errPongTimeout;
          if (base::Error err = keepAlive()) return err;
          break;
        }
        case wakeKind::kDebounce: {
          debounceAt_.reset();
          if (base::Error err = flush(out)) return err;
          lastFlushEnd_ = LiveClockNow();
          // A keep-alive at once, so the peer hears from us after a long
          // flush; it stands for the ticks the flush let pass.
          if (base::Error err = keepAlive()) return err;
          while (nextTick_ <= lastFlushEnd_) nextTick_ += kLiveKeepAliveInterval;
          break;
        }
        case wakeKind::kEvent:
          if (base::Error err = handle(ev, out)) return err;
          detail::LiveLoopStep("event:" + ev.Type);
          break;
        case wakeKind::kReaderEnd: {
          if (pending()) {
            if (base::Error err = flush(out)) return err;
          }
          return readErr && *readErr ? *readErr : base::ErrEOF;
        }
      }
    }
  }

  bool pending() const { return fullPass_ || !work_.empty(); }

  base::Error handle(const LiveEvent& ev, LiveSyncResult& out) {
    const bool changed = ev.Type == "document_projection_changed" && ev.Slug && !ev.Slug->empty();
    if (changed || fullPassEvent(ev.Type)) {
      detail::writeLiveEventReceivedLog(ev, paths_);
      if (changed) {
        auto it = work_.find(*ev.Slug);
        if (it == work_.end()) {
          work_.emplace(*ev.Slug, ev);
        } else if (ev.Revision.value_or(0) >= it->second.Revision.value_or(0)) {
          it->second = ev;
        }
      } else {
        fullPass_ = true;
        raiseCursor(fullPassCursor_, ev.Cursor);
      }
      ++out.EventsProcessed;
      debounceAt_ = LiveClockNow() + kLiveDebounce;
      return {};
    }
    if (ev.Type == "heartbeat" && !ev.Cursor.empty()) {
      if (!pending()) return commit(ev.Cursor);
      raiseCursor(heldHeartbeat_, ev.Cursor);
      return {};
    }
    if (ev.Type == "pong") {
      lastPong_ = LiveClockNow();
      (void)detail::writeLiveConnectionStatus("connected", paths_, cfg_);
    }
    return {};
  }

  base::Error commit(const std::string& cursor) {
    if (cursor.empty()) return {};
    if (base::Error err = detail::writeLiveCursor(cursor, paths_, cfg_)) return err;
    raiseCursor(remembered_, cursor);
    return {};
  }

  base::Error fullPassInto(LiveSyncResult& out) {
    auto res = Once(ctx_, options_);
    if (!res) return res.error();
    ++out.SnapshotRefreshes;
    out.RecoveriesPreserved += res->RecoveriesPreserved;
    return {};
  }

  // Grants n targeted refreshes from the budget window.
  bool budgetGrants(size_t n) {
    const Clock::time_point now = LiveClockNow();
    if (now - budgetStart_ >= detail::kLiveBudgetWindow) {
      budgetStart_ = now;
      budgetUsed_ = 0;
    }
    if (budgetUsed_ + n > detail::kLiveBudgetRefreshes) return false;
    budgetUsed_ += n;
    return true;
  }

  base::Error flush(LiveSyncResult& out) {
    if (fullPass_) {
      if (base::Error err = fullPassInto(out)) return err;
      fullPass_ = false;
      std::string cursor = fullPassCursor_;
      raiseCursor(cursor, heldHeartbeat_);
      for (const auto& [slug, ev] : work_) raiseCursor(cursor, ev.Cursor);
      work_.clear();
      heldHeartbeat_.clear();
      return flushed(commit(cursor));
    }
    // std::map keeps the slugs in ascending byte order.
    if (work_.size() > detail::kLiveMaxTargeted || !budgetGrants(work_.size())) {
      if (base::Error err = fullPassInto(out)) return err;
      std::string cursor = heldHeartbeat_;
      for (const auto& [slug, ev] : work_) raiseCursor(cursor, ev.Cursor);
      work_.clear();
      heldHeartbeat_.clear();
      return flushed(commit(cursor));
    }
    std::string cursor = heldHeartbeat_;
    while (!work_.empty()) {
      auto it = work_.begin();
      auto res = RefreshProjection(ctx_, options_, it->second);
      if (!res) return res.error();
      if (res->SnapshotRequired) {
        if (base::Error err = fullPassInto(out)) return err;
      }
      out.ProjectionRefreshes += res->Refreshed;
      out.NotModified += res->NotModified;
      out.RecoveriesPreserved += res->RecoveriesPreserved;
      raiseCursor(cursor, it->second.Cursor);
      work_.erase(it);
    }
    base::Error err = commit(cursor);
    heldHeartbeat_.clear();
    return flushed(err);
  }

  base::Error flushed(base::Error err) {
    if (!err) detail::LiveLoopStep("flush");
    return err;
  }

  base::Error keepAlive() {
    base::Error err = writer_.writeFrame(base::kWebSocketText, base::livePingPayload(remembered_));
    if (err) return ctx_.Done() ? ctx_.Err() : err;
    detail::LiveLoopStep("keepalive");
    return {};
  }

  const base::Context ctx_;
  const SyncOptions& options_;
  const pellmorbus::Paths paths_;
  const Config cfg_;
  base::LiveWebSocket ws_;
  base::lockedConn writer_;
  std::shared_ptr<liveMailbox> box_;
  std::thread reader_;
  base::Context connCtx_;
  base::CancelFunc cancelConn_;

  std::string remembered_;
  std::map<std::string, LiveEvent> work_;  // pending documents by slug
  bool fullPass_ = false;
  std::string fullPassCursor_;  // the highest of this connection's full-pass events
  std::string heldHeartbeat_;
  Clock::time_point lastPong_{};
  Clock::time_point lastFlushEnd_{};
  Clock::time_point nextTick_{};
  std::optional<Clock::time_point> debounceAt_;
  Clock::time_point budgetStart_{};
  size_t budgetUsed_ = 0;
};

}  // namespace

LiveSyncEnd RunLiveSync(const base::Context& ctx, const SyncOptions& options) {
  LiveSyncEnd end;
  auto fail = [&](base::Error err) {
    end.Err = err ? err : base::Error::New("live sync ended");
    return end;
  };
  auto paths = pellmorbus::ResolvePaths(options.Home);
  if (!paths) return fail(paths.error());
  auto cfg = detail::readConfig(*paths);
  if (!cfg) return fail(cfg.error());
  auto creds = detail::readCredentials(*paths);
  if (!creds) return fail(creds.error());
  std::shared_ptr<base::HTTPClient> client = options.HTTPClient;
  if (!client) client = std::make_shared<base::HTTPClient>(std::chrono::seconds(60));
  // A cursor file that cannot be read counts as no cursor.
  std::string cursor = detail::readLiveCursor(*paths, *cfg).value_or("");
  auto url = base::buildLiveEventsURL(cfg->BaseURL, cursor);
  if (!url) return fail(url.error());
  auto ws = base::dialLiveWebSocket(ctx, client.get(), *url, creds->APIKey);
  if (!ws) return fail(ws.error());

  liveConnection conn(ctx, options, *paths, *cfg, std::move(*ws));
  base::Error err = conn.run(std::move(cursor), end.Result);
  (void)detail::writeLiveConnectionStatus("disconnected", *paths, *cfg);
  // The reader task is joined before the descriptor is closed.
  conn.stopReader();
  conn.close();
  return fail(err);
}

}  // namespace pellmorsync
