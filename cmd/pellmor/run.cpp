#include "cmd/pellmor/run.h"

#include <cstdio>
#include <string_view>

#include "pellmor_build_info.h"

namespace pellmor::cmd {

namespace {
constexpr std::string_view kUsage =
    "pellmor: the local agent host of the Pellmor document service\n"
    "\n"
    "Usage:\n"
    "  pellmor <command> [flags]\n"
    "\n"
    "Commands:\n"
    "  version    print the program's version\n"
    "  help       show this help\n";
}  // namespace

int Main(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? std::string_view(argv[1]) : std::string_view("help");
  if (cmd == "version" || cmd == "--version") {
    std::printf("%s\n", PELLMOR_VERSION);
    return 0;
  }
  if (cmd == "help" || cmd == "--help" || cmd == "-h") {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  std::fprintf(stderr, "pellmor: unknown command \"%.*s\"\n", static_cast<int>(cmd.size()), cmd.data());
  return 1;
}

}  // namespace pellmor::cmd
