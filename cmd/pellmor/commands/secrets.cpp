// `pellmor secrets add|get`: owner-only named secrets in the account home.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/shell/help_topics.h"
#include "cmd/pellmor/shell/output.h"
#include "cmd/pellmor/shell/patterns.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/shell/usage.h"
#include "internal/base/base_seams.h"
#include "internal/base/flags.h"
#include "internal/base/sys.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/docs/secrets.h"

namespace pellmor::cmd {
namespace {

base::Error validateSecretName(std::string_view name) {
  if (!Patterns().SecretName.FullMatch(name)) {
    return base::Error::New("invalid secret name: use env-var style names like OPENAI_API_KEY");
  }
  return {};
}

// Standard input to its end, but never more than one byte past the limit.
base::Result<std::string> readSecretStdin() {
  BASE_ASSIGN_OR_RETURN(std::string data, base::ReadAll(STDIN_FILENO, pellmorbus::kSecretValueMaxBytes + 1));
  if (data.size() > pellmorbus::kSecretValueMaxBytes) {
    return std::unexpected(base::Errorf("secret value exceeds %d bytes", pellmorbus::kSecretValueMaxBytes));
  }
  while (!data.empty() && (data.back() == '\n' || data.back() == '\r')) data.pop_back();
  return data;
}

base::Error runSecretsAdd(const Args& args) {
  base::FlagSet fs("pellmor secrets add");
  std::string* home = fs.String("home", "", "Pellmor home directory");
  bool* valueStdin = fs.Bool("value-stdin", false, "read secret value from stdin");
  fs.SetUsage([&fs] {
    fs.Output() << "Usage of pellmor secrets add:\n";
    fs.PrintDefaults();
    fs.Output() << "\nPipe the value in with --value-stdin. A value given as a second argument is still accepted,\n"
                   "but other users can read it in the process list and it stays in shell history.\n";
  });
  BASE_RETURN_IF_ERROR(ParseInterspersedFlags(fs, args));
  if (fs.NArg() == 0) return base::Error::New("secrets add requires a name");
  if (fs.NArg() > 2) return base::Error::New("secrets add accepts one name and one value");
  const std::string name = fs.Arg(0);
  BASE_RETURN_IF_ERROR(validateSecretName(name));
  std::string value;
  if (*valueStdin) {
    if (fs.NArg() == 2) return base::Error::New("secrets add accepts either a positional value or --value-stdin, not both");
    BASE_ASSIGN_OR_RETURN(value, readSecretStdin());
  } else {
    if (fs.NArg() != 2) return base::Error::New("secrets add requires a value or --value-stdin");
    value = fs.Arg(1);
    std::cerr << "warning: a secret value given as an argument shows in the process list and shell history; "
                 "pipe it in with --value-stdin\n";
  }
  BASE_RETURN_IF_ERROR(pellmorbus::validateSecretValue(value));
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*home));
  // Held across the read and the write, so two concurrent adds of
  // different names both survive.
  BASE_ASSIGN_OR_RETURN(pellmorbus::AdvisoryFileLock lock, pellmorbus::lockSecretsFile(paths));
  BASE_ASSIGN_OR_RETURN(pellmorbus::secretsFile file, pellmorbus::readSecretsFile(paths));
  file.Version = 1;
  file.Secrets[name] = value;
  file.UpdatedAt = base::FormatRFC3339(base::Now());
  BASE_RETURN_IF_ERROR(pellmorbus::writeSecretsFile(file, paths));
  BASE_RETURN_IF_ERROR(lock.Close());
  return PrintJSON(nlohmann::json{{"name", name}, {"ok", true}, {"path", pellmorbus::secretsFilePath(paths)}});
}

base::Error runSecretsGet(const Args& args) {
  base::FlagSet fs("pellmor secrets get");
  std::string* home = fs.String("home", "", "Pellmor home directory");
  BASE_RETURN_IF_ERROR(ParseInterspersedFlags(fs, args));
  if (fs.NArg() != 1) return base::Error::New("secrets get requires exactly one name");
  const std::string name = fs.Arg(0);
  BASE_RETURN_IF_ERROR(validateSecretName(name));
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*home));
  BASE_ASSIGN_OR_RETURN(pellmorbus::secretsFile file, pellmorbus::readSecretsFile(paths));
  auto it = file.Secrets.find(name);
  if (it == file.Secrets.end()) return base::Errorf("secret %q not found", name);
  std::string line = it->second + "\n";
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    return base::Errorf("write secret: %s", "standard output failed");
  }
  return {};
}

}  // namespace

base::Error RunSecrets(const Args& args) {
  if (args.empty()) return base::Error::New(CliUsage());
  if (base::Error err; PrintedGroupHelp(args, "secrets", &err)) return err;
  Args rest(args.begin() + 1, args.end());
  if (args[0] == "add") return runSecretsAdd(rest);
  if (args[0] == "get") return runSecretsGet(rest);
  return base::Errorf("unknown secrets command %q", args[0]);
}

}  // namespace pellmor::cmd
