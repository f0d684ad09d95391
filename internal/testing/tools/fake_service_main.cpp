// pellmor-fake-service: the fake hosted service as a program of its own, for
// shell runs and demos. Listens on 127.0.0.1 with a free port, prints its
// base URL as the first line of standard output, serves the control surface
// under /__fake/ and runs until SIGTERM or SIGINT. Test use only.
//
//   pellmor-fake-service [--account HANDLE] [--auto-approve] [--interval SECONDS]
//
// --account adds an account (its id and ark key go to standard output as
// "account <handle> <id> <ark key>"); --auto-approve approves every pairing
// for the first account at its first redeem.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_pairing.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: pellmor-fake-service [--account HANDLE]... [--auto-approve] [--interval SECONDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> accounts;
  bool autoApprove = false;
  int interval = 1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--account" && i + 1 < argc) {
      accounts.emplace_back(argv[++i]);
    } else if (arg == "--auto-approve") {
      autoApprove = true;
    } else if (arg == "--interval" && i + 1 < argc) {
      interval = std::atoi(argv[++i]);
    } else {
      return usage();
    }
  }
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
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  (*svc)->Stop();
  return 0;
}
