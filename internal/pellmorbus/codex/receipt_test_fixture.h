// Native receipt against the fake Codex app-server: mentions dispatched into
// the bound thread, then the selector and output reports sent as owner-auth
// socket requests. Poller wakes are counted; keepers wait only for the
// daemon's end unless a test steps them.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pellmorbus/codex/dispatch_test_fixture.h"
#include "internal/pellmorbus/constants.h"
#include "internal/testing/wait.h"

namespace pellmorbus::testing {

inline constexpr char kOtherThread[] = "0190aaaa-bbbb-7ccc-8ddd-eeeeeeeeeeee";

class CodexReceiptTest : public CodexDispatchTest {
 protected:
  void SetUp() override {
    CodexDispatchTest::SetUp();
    client_->SetRenewExpiry(BusTime(base::Now() + std::chrono::minutes(10)));
    delivery_->ConnectPollerWakes(std::make_shared<MessageNativeCodex::PollerWakes>(MessageNativeCodex::PollerWakes{
        [this](std::string_view, std::string_view) { wakes_.Add(); },
        [this](std::string_view, std::string_view, std::chrono::nanoseconds) { wakes_.Add(); }}));
    // No keeper renews by itself: its waits end only with the daemon.
    delivery_->backgroundWait = [](const base::Context& ctx, std::chrono::nanoseconds) {
      ctx.WaitDone();
      return false;
    };
  }

  // A mention dispatched into the thread: the turn is accepted; answers the
  // message id and the selector of the wake instruction.
  std::pair<std::string, std::string> Delivered(const std::string& claim, const std::string& ntf,
                                                const std::function<void(CloudNotificationLease&)>& edit = nullptr) {
    const std::string id = StoreMention(claim, ntf, edit);
    RenewAs(claim);
    auto got = Dispatch();
    EXPECT_FALSE(got.error) << got.error->Code << ": " << got.error->Message;
    std::string text;
    for (const auto& r : server_.Received())
      if (r.Method == "turn/start") text = r.Params;
    const size_t at = text.rfind(std::string(kWakeSelectorPrefix));
    EXPECT_NE(at, std::string::npos);
    return {id, at == std::string::npos ? "" : text.substr(at, 48)};
  }
  // An owner-auth request whose answer may take two thread reads through
  // the Codex proxy: bounded only against a hang.
  SocketResponse OwnerCall(const std::string& op, nlohmann::json params) {
    SocketRequest req;
    req.ID = "req_test0000000000000000000000";
    req.Op = op;
    req.Auth = Owner();
    req.Params = std::make_shared<const nlohmann::json>(std::move(params));
    auto resp = CallSocket(base::Background(), paths_, req, kHangBound);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().Message());
    return resp ? *resp : SocketResponse{};
  }
  SocketResponse Receive(const std::string& selector, const std::string& thread = kCodexTestThread) {
    return OwnerCall("listen.codex.receive", nlohmann::json{{"thread", thread}, {"selector", selector}});
  }
  SocketResponse OutputComplete(const std::string& attempt_id) {
    return OwnerCall("listen.codex.output-complete",
                     nlohmann::json{{"thread", kCodexTestThread}, {"attempt_id", attempt_id}});
  }
  // Receipt renews the claim once more; the renewal answers the stored lease.
  nlohmann::json Received(const std::string& claim, const std::string& selector) {
    RenewAs(claim);
    auto r = Receive(selector);
    EXPECT_TRUE(r.OK) << (r.Error ? r.Error->Code + ": " + r.Error->Message : "");
    return ResultOf(r);
  }
  CodexListenAttempt CurrentAttempt() {
    auto b = Stored(beta_.handle);
    auto a = b ? Attempt(b->CurrentAttemptID) : std::nullopt;
    EXPECT_TRUE(a);
    return a.value_or(CodexListenAttempt{});
  }
  // A fresh binding generation n of the thread, as a re-arm after a fence
  // makes one.
  void Rearm(int n) {
    binding_.Generation = "gen_receipt" + std::string(20, static_cast<char>('a' + n));
    binding_.CurrentAttemptID.clear();
    binding_.State = std::string(kCodexBindingActive);
    binding_.DeliveryAttempt = Stored(beta_.handle)->DeliveryAttempt;
    ExecSQL("DELETE FROM codex_listen_bindings");
    PutBinding(binding_);
  }
  static std::string ErrorOf(const SocketResponse& r) {
    return r.Error ? r.Error->Code + ": " + r.Error->Message : "ok";
  }

  EventCount wakes_;
};

}  // namespace pellmorbus::testing
