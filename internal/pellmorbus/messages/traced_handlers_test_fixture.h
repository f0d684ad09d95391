// The cloud handlers' fixture with every stage recorded ("<op> <stage>",
// "<op> <stage> <error kind>" for a failed spanning stage),
// a clock that moves 1 ms on per reading (messages keep their order), and
// sessions whose automatic-nudge records a test sets.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/pellmorbus/messages/cloud_test_fixture.h"
#include "internal/pellmorbus/messages/ready_dispatch.h"

namespace pellmorbus::testing {

// Sessions whose nudge records the test sets; ensure answers the one
// session of beta and the nudges are counted.
class NudgeRecordSessions : public OneSession {
 public:
  std::vector<SessionNudgeState> AutomaticNudgeBlockRecords() override { return records; }
  SocketResult<Ensured> EnsureManagedSessionLocked(const base::Context&, std::string_view profile,
                                                   std::string_view bot, std::optional<std::string>) override {
    ensured.push_back(std::string(profile) + "/" + std::string(bot));
    return Ensured{record, false};
  }
  std::optional<SocketError> NudgeReadyQueueHeadIfIdleLocked(const base::Context&, bool,
                                                             const MessageSessionRecord&) override {
    ++nudges;
    return std::nullopt;
  }
  std::vector<SessionNudgeState> records;
  std::vector<std::string> ensured;
  int nudges = 0;
};

class TracedHandlersTest : public CloudHandlersTest {
 protected:
  void SetUp() override {
    CloudHandlersTest::SetUp();
    // Messages are ordered by creation time: every clock reading is 1 ms on.
    clock_.emplace(base::Now, [this] { return start_ + std::chrono::milliseconds(++ticks_); });
    MessageDaemonRefs refs{paths_, &*store_, &bus_, &session_, &identity_, &state_, &profiles_, &nudges_, &codex_,
                           logger_};
    refs.notifications = &client_;
    refs.claim_journal = &journal_;
    refs.cloud_metadata = &metadata_;
    refs.run_stage = [this](const SocketRequest& req, const std::string& stage,
                            const std::function<base::Error()>& fn) {
      stages_.push_back(req.Op + " " + stage);
      base::Error err = fn();
      if (on_stage_) on_stage_(stage);
      return err;
    };
    // A stage spanning several steps is recorded when it opens, and again
    // with its error kind when it fails.
    refs.start_stage = [this](const SocketRequest& req, const std::string& stage) {
      stages_.push_back(req.Op + " " + stage);
      return std::function<void(std::string_view)>([this, name = req.Op + " " + stage](std::string_view kind) {
        if (!kind.empty()) stages_.push_back(name + " " + std::string(kind));
      });
    };
    handlers_.emplace(refs);
  }

  // The alive session record of beta whose automatic nudges block the given
  // keys (message id, or message id | claim generation).
  SessionNudgeState BetaRecord(std::map<std::string, AutomaticNudgeRecord> nudges = {}) {
    SessionNudgeState r;
    r.state = "alive";
    r.profile = "acme.beta";
    r.bot_name = "beta";
    r.bot_id = "bot_beta";
    r.automatic_nudges = std::move(nudges);
    return r;
  }
  static AutomaticNudgeRecord Stuck(std::string id, std::optional<std::string> generation) {
    return AutomaticNudgeRecord{std::move(id), std::move(generation), 3, std::nullopt, true};
  }

  InboxFilter Beta() { return InboxFilter{.profile = "acme.beta", .bot_name = "beta"}; }
  base::Result<std::optional<MessageWaitSummary>> SelectForNudge(const std::vector<SessionNudgeState>& records) {
    return handlers_->waitReadyMessageSummaryForDispatchLocked(ReadyQueueDispatchRequest("acme.beta", ""),
                                                               base::Now(), records, Beta());
  }
  int StageCount(std::string_view stage) {
    int n = 0;
    for (const auto& s : stages_) n += s.ends_with(" " + std::string(stage));
    return n;
  }
  Refs StaleTaskRefs() {
    return Refs{{"notification_type", std::string("ferlins_task")},
                {"run_id", std::string("run_1")},
                {"agent_instructions", std::string("Old instructions.")}};
  }

  std::chrono::system_clock::time_point start_ = std::chrono::system_clock::now();
  int64_t ticks_ = 0;
  std::optional<base::ScopedOverride<std::chrono::system_clock::time_point()>> clock_;
  std::function<void(const std::string&)> on_stage_;
  NudgeRecordSessions nudges_;
  std::vector<std::string> stages_;
};

}  // namespace pellmorbus::testing
