#include "cmd/pellmor/shell/worker_log.h"

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/time.h"

namespace pellmor::cmd {

void WriteDaemonWorkerLog(std::string_view component, std::string_view level, std::string_view msg,
                          const nlohmann::json& data, const Paths& paths) {
  if (base::MkdirAll(paths.Logs, 0700)) return;
  auto file = base::Open(base::filepath::Join(paths.Logs, "pellmord.jsonl"), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                         0600);
  if (!file) return;
  nlohmann::json line = {
      {"component", std::string(component)},
      {"data", data},
      {"level", std::string(level)},
      {"msg", std::string(msg)},
      {"ts", base::FormatRFC3339(base::Now())},
  };
  std::string text = base::JSONCompact(line);
  text += '\n';
  (void)base::WriteAll(file->get(), text);
}

}  // namespace pellmor::cmd
