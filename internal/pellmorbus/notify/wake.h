// Wake suppression: every long-running waiter that wakes on the service's
// wake socket owns one NotificationWakeCursor; the waiters of one profile
// share that profile's NotificationWakeSuppression source.
//
// When the intake releases a leased notification back to the service as
// declined, it ties the release to the wake that led to it: each successful
// declined release lets every waiter of the profile that was registered
// before the release was prepared skip exactly one later wake with the same
// (unread count, newest notification id) tuple. A release that failed, a
// waiter that registered later and a wake with another tuple suppress
// nothing. A wake that arrives while its release is still in flight waits
// for the release's outcome.
//
//   auto candidate = source->prepareCandidate(&cursor);  // before the release
//   ... release ...
//   ok ? candidate.commit() : candidate.rollback();
//
// The source's lock is a leaf and is never held while waiting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/pellmorbus/notify/client.h"

namespace pellmorbus {

// An open wake socket; the wake client makes it, the cursor keeps it and
// closes it on reset.
class NotificationWakeConnection {
 public:
  virtual ~NotificationWakeConnection() = default;
  virtual void Close() = 0;
};

class NotificationWakeSuppression;

// One waiter's view of the wake socket. Used by one task at a time; no lock
// of its own.
class NotificationWakeCursor {
 public:
  NotificationWakeCursor() = default;
  NotificationWakeCursor(const NotificationWakeCursor&) = delete;
  NotificationWakeCursor& operator=(const NotificationWakeCursor&) = delete;
  ~NotificationWakeCursor() { reset(); }

  // The last wake handed to the waiter (0 and empty when none).
  int64_t UnreadCount = 0;
  std::string NewestNotificationID;

  // (suppress, context ended) for a received wake, by the source's memory;
  // (false, false) without a source.
  std::pair<bool, bool> shouldSuppressContext(const base::Context& ctx, std::string_view type,
                                              std::string_view wake_id, int64_t unread_count,
                                              std::string_view newest_id);
  // Records the wake returned to the waiter and the socket it came on.
  void observe(std::string_view type, std::string_view wake_id, int64_t unread_count, std::string_view newest_id,
               std::shared_ptr<NotificationWakeConnection> session);
  // A wake with nothing unread: forgets the observed wake and rebases.
  void clearObservedWake();
  // Closes and forgets the socket; the next socket rebases the suppression.
  void resetSession();
  // Closes the socket, leaves the source and clears everything.
  void reset();

  const std::shared_ptr<NotificationWakeConnection>& session() const { return session_; }
  // The wake client keeps a socket it opened here.
  void setSession(std::shared_ptr<NotificationWakeConnection> session) { session_ = std::move(session); }
  bool rebaseSuppressionOnNextSession() const { return rebaseOnNextSession_; }
  void clearRebaseSuppressionOnNextSession() { rebaseOnNextSession_ = false; }
  const std::shared_ptr<NotificationWakeSuppression>& suppressionSource() const { return source_; }

 private:
  friend class NotificationWakeSuppression;
  std::shared_ptr<NotificationWakeConnection> session_;
  std::shared_ptr<NotificationWakeSuppression> source_;
  bool rebaseOnNextSession_ = false;
};

// The handle around one declined release: commit when it succeeded, roll
// back when it failed. An inactive candidate does nothing.
class NotificationWakeSuppressionCandidate {
 public:
  NotificationWakeSuppressionCandidate() = default;
  void commit();
  void rollback();
  bool active() const { return active_; }

 private:
  friend class NotificationWakeSuppression;
  void resolve(bool confirmed);
  std::shared_ptr<NotificationWakeSuppression> source_;
  std::shared_ptr<void> event_;  // the source's Event
  bool active_ = false;
};

// One profile's memory of declined releases, shared by its cursors. Every
// method is a no-op (or gives false results) for a null cursor.
class NotificationWakeSuppression : public std::enable_shared_from_this<NotificationWakeSuppression> {
 public:
  // Registers the cursor here (leaving any other source); an existing
  // registration is kept.
  void bind(NotificationWakeCursor* cursor);
  // Re-baselines the cursor: earlier releases no longer apply to it.
  void rebase(NotificationWakeCursor* cursor);
  void unregister(NotificationWakeCursor* cursor);
  // A pending event for the cursor's observed tuple; inactive when the
  // cursor has observed no wake.
  NotificationWakeSuppressionCandidate prepareCandidate(const NotificationWakeCursor* cursor);
  // Forgets every resolved event.
  void clear();
  // Forgets the resolved events unless the given tuple is the only one kept.
  void clearIfDifferent(std::string_view type, std::string_view wake_id, int64_t unread_count,
                        std::string_view newest_id);
  // (suppress, context ended): consumes the first committed event that
  // applies to the cursor and the tuple; waits (outside the lock) for a
  // pending one to be resolved or the context to end.
  std::pair<bool, bool> consumeMatchingGeneration(const base::Context& ctx, NotificationWakeCursor* cursor,
                                                  std::string_view type, std::string_view wake_id,
                                                  int64_t unread_count, std::string_view newest_id);

  // For tests: the events kept, the registrations, and the counter.
  size_t eventsForTesting() const;
  size_t registrationsForTesting() const;
  void setNextGenerationForTesting(uint64_t g);
  uint64_t nextGenerationForTesting() const;

  struct Event;

 private:
  friend class NotificationWakeSuppressionCandidate;
  using Tuple = std::pair<int64_t, std::string>;
  struct Registration {
    uint64_t baseline = 0;
    std::map<Tuple, uint64_t> consumed;
  };
  static uint64_t threshold(const Registration& r, const Tuple& t);
  static bool applies(const Event& e, const Registration& r, const Tuple& t);
  std::shared_ptr<Registration> registrationLocked(NotificationWakeCursor* cursor);
  void consumeLocked(Registration& r, const Tuple& t, uint64_t generation);
  void clearResolvedEventsLocked();
  void pruneConsumedEventsLocked();
  void dropEmptyTuplesLocked();
  void resolve(const std::shared_ptr<Event>& e, bool confirmed);

  mutable std::mutex mu_;
  uint64_t nextGeneration_ = 0;
  std::map<Tuple, std::vector<std::shared_ptr<Event>>> tuples_;
  std::map<const NotificationWakeCursor*, std::shared_ptr<Registration>> registrations_;
};

}  // namespace pellmorbus
