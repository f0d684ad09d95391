// `pellmor diagnose`: writes a support bundle of the home and uploads it
// when asked. The bundle itself is built in the health package.
#include <iostream>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "internal/base/visible_text.h"
#include "internal/base/flags.h"
#include "internal/pellmorbus/health/diagnose.h"

namespace pellmor::cmd {

// Checks the flags, builds the bundle, writes it to disk, prints its summary and only then settles
// whether to upload. Because the file is written first, a declined prompt or a failed upload still
// leaves the user a bundle at the printed path.
base::Error RunDiagnose(const Args& args) {
  base::FlagSet fs("pellmor diagnose");
  std::string* home = fs.String("home", "", "Pellmor home directory");
  std::string* output = fs.String("output", "", "Write bundle to this path instead of ~/.pellmor-io/diagnostics/");
  bool* includeHistory = fs.Bool("include-history", false,
                                 "Include a sanitized bus/history.sqlite snapshot (may contain message content; "
                                 "credentials and control capabilities are always excluded)");
  std::vector<std::string> includeFiles;
  StringListFlag(fs, &includeFiles, "include-file", "Include an additional file in the diagnostic bundle");
  bool* upload = fs.Bool("upload", false, "Upload without prompting");
  bool* noUpload = fs.Bool("no-upload", false, "Skip the upload step entirely");
  std::string* baseURL = fs.String("base-url", "", "Override the diagnostics upload base URL");
  bool* yes = fs.Bool("yes", false, "Alias for --upload");
  if (base::Error err = ParseInterspersedFlags(fs, args)) {
    // A help request ends with exit code 1 and an empty message instead of a parse error.
    if (base::Is(err, base::ErrHelp)) return NewCliExitError(1, "");
    return err;
  }
  if (fs.NArg() > 0) return base::Errorf("diagnose does not accept positional arguments");
  // Only --upload conflicts; --yes with --no-upload passes here, and --no-upload then wins below.
  if (*upload && *noUpload) return base::Errorf("--upload and --no-upload are mutually exclusive");

  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*home));
  base::Context ctx = base::Background();
  // An unreadable --include-file fails here, before the diagnostics folder or the output file is
  // created.
  BASE_ASSIGN_OR_RETURN(pellmorbus::diagnoseBundle bundle,
                        pellmorbus::buildDiagnoseBundle(ctx, *includeHistory, includeFiles, paths));
  BASE_ASSIGN_OR_RETURN(std::string path,
                        pellmorbus::writeDiagnoseBundle(*output, bundle.Archive->get(), bundle.ArchiveSize, paths));
  pellmorbus::printBundleSummary(std::cout, bundle.Entries, path, bundle.ArchiveSize);
  // Follows the flag and not the contents, so it also appears for a home that has no history store
  // yet.
  if (*includeHistory) {
    std::cout << "Warning: included history may contain message content. Credentials and control capabilities "
                 "are always excluded.\n";
  }
  // Must stay ahead of the prompt and the upload: this is what makes --no-upload override --yes
  // and never ask.
  if (*noUpload) {
    std::cout << "Skipping upload (--no-upload).\n" << std::flush;
    return {};
  }
  // Reached without a decision from the flags. An empty line, "n" or the end of input counts as
  // no, while "Y" and " yes " count as yes.
  if (!*upload && !*yes) {
    BASE_ASSIGN_OR_RETURN(bool send, pellmorbus::promptYesNo(std::cin, std::cout, "Send this bundle to Pellmor support?"));
    if (!send) {
      std::cout << "Not uploaded. Bundle kept at the path above.\n" << std::flush;
      // Declining is a success, so the exit code is 0.
      return {};
    }
  }
  // Sends the bundle built above, not a fresh read of the written path.
  auto id = pellmorbus::uploadDiagnoseBundle(ctx, pellmorbus::resolveDiagnoseBaseURL(*baseURL), bundle);
  if (!id) return base::Errorf("upload failed: %w", id.error());
  std::cout << "Uploaded. Reference ID: " << base::VisibleLines(*id) << "\n" << std::flush;  // the service's id
  return {};
}

}  // namespace pellmor::cmd
