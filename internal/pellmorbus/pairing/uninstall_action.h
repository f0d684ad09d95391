// One step of an uninstall's plan or run, as `pellmor uninstall` prints it.
// It lives here, below the uninstall itself, because sign-out (`auth
// logout`) runs the uninstall's session step and reads its detail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pellmorbus {

// Status words.
inline constexpr std::string_view kUninstallPlanned = "planned";
inline constexpr std::string_view kUninstallSkipped = "skipped";
inline constexpr std::string_view kUninstallOK = "ok";
inline constexpr std::string_view kUninstallRemoved = "removed";
inline constexpr std::string_view kUninstallWarning = "warning";
inline constexpr std::string_view kUninstallError = "error";
inline constexpr std::string_view kUninstallRetained = "retained";

// "name", "status", "path", "paths", "args", "message", "error", "detail";
// all but the first two left out when empty.
struct uninstallAction {
  std::string Name;
  std::string Status;
  std::string Path;
  std::vector<std::string> Paths;
  std::vector<std::string> Args;
  std::string Message;
  std::string Error;
  // Any JSON value as compact JSON text; nullopt (or "null") leaves it out.
  std::optional<std::string> Detail;

  // Detail members read back: a list of texts, a whole number (0 when
  // absent or not one).
  std::vector<std::string> DetailStrings(std::string_view key) const;
  int64_t DetailInt(std::string_view key) const;
  // Sets one member of the detail object (made an object first).
  void SetDetail(std::string_view key, const nlohmann::json& value);
};

// An action with its name, status and, where given, path, message and error.
inline uninstallAction makeUninstallAction(std::string_view name, std::string_view status,
                                           std::string_view path = "", std::string message = "",
                                           std::string error = "") {
  uninstallAction a;
  a.Name = std::string(name);
  a.Status = std::string(status);
  a.Path = std::string(path);
  a.Message = std::move(message);
  a.Error = std::move(error);
  return a;
}

nlohmann::ordered_json encodeUninstallAction(const uninstallAction& a);

}  // namespace pellmorbus
