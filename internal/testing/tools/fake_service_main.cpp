// pellmor-fake-service: the fake hosted service as a program of its own, for
// shell runs and demos. Listens on 127.0.0.1 with a free port, prints its
// base URL as the first line of standard output, serves the control surface
// under /__fake/ and runs until SIGTERM or SIGINT. Test use only.
//
//   pellmor-fake-service [--account HANDLE] [--auto-approve] [--interval SECONDS] [--commands] [--browser]
//
// The control surface also queues agent enrollments, closes them, approves
// agent-team setup codes and adds team installs (fake_service_agents.h,
// fake_service_ferlins.h).
//
// --account adds an account (its id and ark key go to standard output as
// "account <handle> <id> <ark key>"); --auto-approve approves every pairing
// for the first account at its first redeem. --browser (with --auto-approve)
// also plays the person in the browser for the rest of the README's tour: the
// first account gets a library (its key goes out as "library <key>"), every
// library-sync device code and bot set-up code is approved at its poll, and
// an approved bot becomes an agent the service knows, with a document of its
// own for its agent sync (ServeAgentDocuments). --commands reads lines from
// standard input, each answered by one line on standard output:
//   agent <handle> <agent id> <secret>   the service knows the agent  → "ok"
//   notify <handle> <notification JSON>  queues it and wakes the agent → "ok"
//   lease-answer <handle> <status> <body>  the agent's next lease gets this
//                                        answer (the body runs to the line's
//                                        end) and leases nothing → "ok"
//   claims                               → "claims <JSON array>"
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_agents.h"
#include "internal/testing/fake_service_browser.h"
#include "internal/testing/fake_service_ferlins.h"
#include "internal/testing/fake_service_notify.h"
#include "internal/testing/fake_service_docs.h"
#include "internal/testing/fake_service_library.h"
#include "internal/testing/fake_service_pairing.h"
#include "internal/testing/fake_service_sync_login.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: pellmor-fake-service [--account HANDLE]... [--auto-approve] [--interval SECONDS] [--commands] "
               "[--browser]\n");
  return 2;
}

// One command line of --commands; the answer line.
std::string runCommand(pellmorbus::testing::FakeNotifications& n, const std::string& line) {
  const size_t sp = line.find(' ');
  const std::string verb = line.substr(0, sp);
  const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
  if (verb == "agent") {
    std::vector<std::string> f;
    size_t at = 0;
    while (at <= rest.size() && f.size() < 4) {
      size_t next = rest.find(' ', at);
      if (next == std::string::npos) next = rest.size();
      if (next > at) f.push_back(rest.substr(at, next - at));
      at = next + 1;
    }
    if (f.size() != 3) return "error usage: agent <handle> <agent id> <secret>";
    n.AddAgent(f[0], f[1], f[2]);
    return "ok";
  }
  if (verb == "notify") {
    const size_t h = rest.find(' ');
    if (h == std::string::npos) return "error usage: notify <handle> <notification JSON>";
    const std::string handle = rest.substr(0, h), body = rest.substr(h + 1);
    if (!n.Queue(handle, body)) return "error not a notification object for a known agent";
    auto parsed = nlohmann::json::parse(body);
    n.SendWake(handle, 1, parsed["id"].get<std::string>());
    return "ok";
  }
  if (verb == "lease-answer") {
    const size_t h = rest.find(' ');
    const size_t st = h == std::string::npos ? h : rest.find(' ', h + 1);
    if (st == std::string::npos) return "error usage: lease-answer <handle> <status> <body>";
    const int status = std::atoi(rest.substr(h + 1, st - h - 1).c_str());
    if (status < 100 || status > 599) return "error usage: lease-answer <handle> <status> <body>";
    n.AnswerNextLease(rest.substr(0, h), {.Status = status, .Body = rest.substr(st + 1)});
    return "ok";
  }
  if (verb == "claims") {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& c : n.Claims())
      out.push_back({{"claim_id", c.ClaimID},
                     {"notification_id", c.NotificationID},
                     {"handle", c.Handle},
                     {"acked", c.Acked},
                     {"released", c.Released},
                     {"last_activity", c.LastActivity}});
    return "claims " + out.dump();
  }
  return "error unknown command";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> accounts;
  bool autoApprove = false, commands = false, browser = false;
  int interval = 1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--account" && i + 1 < argc) {
      accounts.emplace_back(argv[++i]);
    } else if (arg == "--auto-approve") {
      autoApprove = true;
    } else if (arg == "--commands") {
      commands = true;
    } else if (arg == "--browser") {
      browser = true;
    } else if (arg == "--interval" && i + 1 < argc) {
      interval = std::atoi(argv[++i]);
    } else {
      return usage();
    }
  }
  if (browser) autoApprove = true;
  if (autoApprove && accounts.empty()) accounts.emplace_back("demo");

  // Block the stop signals before the server's thread starts, so only
  // sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto svc = pellmorbus::testing::FakeService::Start();
  if (!svc) {
    std::fprintf(stderr, "pellmor-fake-service: %s\n", svc.error().Message().c_str());
    return 1;
  }
  pellmorbus::testing::FakePairing& pairing = (*svc)->Pairing();
  pairing.EnableControlSurface();
  (*svc)->Agents().EnableControlSurface();
  (*svc)->Ferlins().EnableControlSurface();
  pairing.SetStartInterval(interval);
  std::printf("%s\n", (*svc)->BaseURL().c_str());
  std::string first;
  for (const auto& handle : accounts) {
    auto a = pairing.AddAccount(handle);
    std::string key = pairing.AddArkKey(a.AccountID);
    if (first.empty()) first = a.AccountID;
    std::printf("account %s %s %s\n", handle.c_str(), a.AccountID.c_str(), key.c_str());
  }
  if (autoApprove) pairing.AutoApprove(first, 1);
  std::optional<pellmorbus::testing::FakeSyncDevices> devices;
  std::optional<pellmorbus::testing::FakeLibraryDocs> docs;
  if (browser) {
    const std::string key = "pmlsk2." + first + ".key_1.browser-secret";
    (*svc)->Library().AddKey(key, first, "key_1", "My library");
    std::printf("library %s\n", key.c_str());
    devices.emplace(**svc);
    docs.emplace(**svc);
    pellmorbus::testing::PlayTheBrowser(**svc, *devices, *docs, first, key);
  }
  std::fflush(stdout);
  if (commands) {
    // Ends with the process; standard input at its end stops the reading.
    std::thread([&n = (*svc)->Notifications()] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        std::string answer = runCommand(n, line);
        std::fprintf(stdout, "%s\n", answer.c_str());
        std::fflush(stdout);
      }
    }).detach();
  }

  int sig = 0;
  sigwait(&stop, &sig);
  (*svc)->Stop();
  return 0;
}
