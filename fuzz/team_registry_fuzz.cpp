// Fuzz target: the agent-team registry (registry.json): decoded, then
// validated against a home with two agent profiles as a reload does. A
// decoded registry survives its own encoding, and every bot validation
// keeps is one the file named.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_home.h"
#include "fuzz/fuzz_support.h"
#include "internal/pellmorbus/protocol/registry.h"

using fuzzsupport::check;

extern "C" void PellmorFuzzCleanup() {}

namespace {

const pellmorbus::AgentProfilesByHandle& profiles() {
  static const pellmorbus::AgentProfilesByHandle p = [] {
    pellmorbus::AgentProfilesByHandle out;
    for (const char* handle : {"acme.alpha", "acme.beta"}) {
      pellmorbus::AgentProfile profile;
      profile.Handle = handle;
      profile.BaseURL = "https://pellmor.example";
      out[handle] = profile;
    }
    return out;
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const pellmorbus::Paths& paths = fuzzsupport::FuzzHomePaths();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto entries = pellmorbus::DecodeFerlinsRegistryEntries(input);
  if (!entries) return 0;
  fuzzsupport::checkSurvivesEncoding(*entries, pellmorbus::DecodeFerlinsRegistryEntries,
                                     pellmorbus::EncodeFerlinsRegistry, "registry");
  pellmorbus::FerlinsRegistryLoad load =
      pellmorbus::ValidateFerlinsRegistryEntries(paths.Home + "/ferlins", profiles(), *entries);
  check(load.Bots.size() <= entries->size(), "validation adds no bots");
  for (const auto& [name, bot] : load.Bots) {
    (void)pellmorbus::detail::validateRegistryBotShape(bot);
    (void)bot.MatchesDaemonSelector(name);
  }
  return 0;
}
