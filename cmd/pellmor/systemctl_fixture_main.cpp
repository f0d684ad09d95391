// A test-only copy of the program that runs the systemctl stand-in
// (internal/testing/fake_systemctl.h) in place of the system's systemctl, so
// that an end-to-end test can answer its `systemctl --user` calls with a
// fake user manager. Nothing else differs: the stand-in is still resolved as
// a trusted executable and run with the fixed service-manager environment,
// and no other candidate is ever tried, so this copy can never reach a real
// user manager. Built only with the tests.
#include <string>
#include <utility>
#include <vector>

#include "cmd/pellmor/run.h"
#include "cmd/pellmor/seams.h"
#include "pellmor_testing_tools.h"

int main(int argc, char** argv) {
  pellmor::cmd::serviceManagerCandidates.Swap([] {
    return std::vector<std::pair<std::string, std::vector<std::string>>>{
        {"launchctl", {}}, {"systemctl", {std::string(PELLMOR_FAKE_SYSTEMCTL_DIR) + "/systemctl"}}};
  });
  return pellmor::cmd::Main(argc, argv);
}
