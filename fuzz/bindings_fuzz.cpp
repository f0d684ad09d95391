// Fuzz target: the sync engine's bindings.json: decoded and validated
// against a host home as loading it does. A decoded registry survives its
// own encoding.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_home.h"
#include "fuzz/fuzz_support.h"
#include "internal/pellmorsync/engine/bindings.h"

using fuzzsupport::check;
namespace sd = pellmorsync::detail;

extern "C" void PellmorFuzzCleanup() {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const pellmorbus::Paths& paths = fuzzsupport::FuzzHomePaths();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto reg = sd::decodeBindingRegistry(input);
  if (!reg) return 0;
  const std::string encoded = sd::encodeBindingRegistry(reg->Version, reg->Bindings);
  auto again = sd::decodeBindingRegistry(encoded);
  check(again.has_value(), "an encoded registry decodes");
  check(again->Version == reg->Version && again->Bindings == reg->Bindings, "a registry survives its encoding");
  (void)pellmorsync::ValidateBindingRegistry(reg->Version, reg->Bindings, paths);
  return 0;
}
