// Per-wait state of the profile's wake connection, and the wake-suppression
// source that a profile's notification poller and its waiters share.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "internal/pellmorbus/notify/client.h"

namespace pellmorbus {

// An open wake connection of one profile; the wake client makes it, the
// cursor keeps it and closes it on reset.
class NotificationWakeConnection {
 public:
  virtual ~NotificationWakeConnection() = default;
  virtual void Close() = 0;
};

class NotificationWakeSuppression;

// What one wait remembers between two cloud steps: the last observed wake
// and the wake connection. Not safe for concurrent use; every wait has its
// own.
class NotificationWakeCursor {
 public:
  NotificationWakeCursor() = default;
  NotificationWakeCursor(const NotificationWakeCursor&) = delete;
  NotificationWakeCursor& operator=(const NotificationWakeCursor&) = delete;
  ~NotificationWakeCursor() { reset(); }

  // Records a wake and the connection it came on.
  void observe(const NotificationWake& wake, std::shared_ptr<NotificationWakeConnection> connection);
  // Closes the connection, leaves the suppression source and clears the
  // recorded values.
  void reset();

  // Binds the cursor to a profile's suppression source (none: unbinds).
  void bindSuppression(std::shared_ptr<NotificationWakeSuppression> source);

  bool observed() const { return observed_; }
  const NotificationWake& lastWake() const { return wake_; }
  const std::shared_ptr<NotificationWakeConnection>& connection() const { return connection_; }
  // The wake client keeps a connection it opened here.
  void setConnection(std::shared_ptr<NotificationWakeConnection> connection);
  const std::shared_ptr<NotificationWakeSuppression>& suppression() const { return suppression_; }

 private:
  bool observed_ = false;
  NotificationWake wake_;
  std::shared_ptr<NotificationWakeConnection> connection_;
  std::shared_ptr<NotificationWakeSuppression> suppression_;
};

// The wake tuples a profile has already acted on, shared by the profile's
// poller and waiters so one wake is not acted on twice. A leaf lock.
class NotificationWakeSuppression {
 public:
  void Register(const NotificationWakeCursor* cursor);
  void Unregister(const NotificationWakeCursor* cursor);
  size_t Registered() const;

  // Remembers a wake; true when it was new.
  bool Remember(const NotificationWake& wake);
  bool Remembered(const NotificationWake& wake) const;
  // Forgets every remembered wake.
  void Clear();

 private:
  using Tuple = std::tuple<std::string, std::string, int64_t, std::string>;
  static Tuple key(const NotificationWake& wake);
  mutable std::mutex mu_;
  std::set<const NotificationWakeCursor*> cursors_;
  std::set<Tuple> remembered_;
};

}  // namespace pellmorbus
