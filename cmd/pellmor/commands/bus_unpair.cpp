/*
 * Turns the command line into one confirmed unpairing: it resolves the home and origin, observes
 * the pairing there, announces what will go, asks, and then hands over to busUnpairConfirmed. The
 * snapshot taken before the prompt is the same one passed on afterwards, however long the user
 * took to answer. Nothing is handed to that routine until the answer is yes or the prompt was
 * waived.
 */
#include "cmd/pellmor/commands/bus_unpair.h"

#include <unistd.h>

#include <cerrno>

#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/shell/reload_profiles.h"
#include "cmd/pellmor/shell/mutation_context.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/shell/term.h"
#include "internal/base/path.h"
#include "internal/base/flags.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/pairing/unpair.h"

namespace pellmor::cmd {

namespace {

constexpr size_t kConfirmationMaxLine = 64 * 1024;

// The daemon id and the label were the service's answer at pairing: shown visibly.
void sayToUser(std::FILE* out, std::string_view text) {
  // The flush matters for the prompt, which ends without a newline and could otherwise sit in the
  // stdio buffer while ReadConfirmation blocks on the raw descriptor.
  WriteVisible(out, text);
  std::fflush(out);
}

}  // namespace

bool ReadConfirmation(int fd) {
  std::string line;
  char c;
  while (line.size() < kConfirmationMaxLine) {
    // One byte per read, so nothing after the newline is taken from the descriptor.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of input and a read error end the line just as a newline does, and what came before
    // still counts: "YES" without a newline is a yes.
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  std::string answer = base::ToLowerASCII(base::TrimSpace(line));
  return answer == "y" || answer == "yes";
}

base::Error BusUnpairWithSelectedPrincipal(std::FILE* out, std::string_view home,
                                           const std::optional<Principal>& principal, std::string_view baseURL,
                                           bool yes, bool audit) {
  // 1.
  std::string origin;
  // A blank value counts as not given and leaves origin empty, which selects the later branches.
  if (!base::TrimSpace(baseURL).empty()) {
    auto norm = pellmorbus::NormalizeOrigin(baseURL);
    if (!norm || norm->empty()) return base::Error::New("bus unpair requires a valid --base-url origin");
    origin = *norm;
  }
  // 2.
  Paths paths;
  std::string homeText(base::TrimSpace(home));
  if (principal) {
    Principal p = *principal;
    if (!homeText.empty()) p.Home = homeText;
    if (!origin.empty()) p.Origin = origin;
    BASE_ASSIGN_OR_RETURN(paths, ResolveCLIPathsForPrincipal(p));
  } else if (!origin.empty()) {
    BASE_ASSIGN_OR_RETURN(paths, ResolveCLIPathsForOrigin(homeText, origin));
  } else {
    BASE_ASSIGN_OR_RETURN(paths, ResolveCLIPaths(homeText));
  }
  if (!origin.empty()) paths.Principal.Origin = origin;
  // 3 to 6.
  BASE_ASSIGN_OR_RETURN(pellmorbus::busUnpairSnapshot snap, pellmorbus::busUnpairObserve(paths));
  // An unreadable credentials file is not "unpaired": it goes on to be removed, though without a
  // label or daemon id to show.
  if (!snap.unreadable && !snap.auth) {
    sayToUser(out, "this computer is not paired - nothing to do\n");
    return {};
  }
  // 7.
  Principal target = paths.Principal;
  // The early return above guarantees that snap.auth is set whenever the file was readable, here
  // and in the notice below.
  if (!snap.unreadable) {
    BASE_ASSIGN_OR_RETURN(target, pellmorbus::busUnpairMutationTarget(paths, *snap.auth));
  }
  // 8.
  std::string file = base::filepath::Join(paths.Bus, std::string(pellmorbus::kDaemonAuthFileName));
  if (snap.unreadable) {
    sayToUser(out, base::Sprintf("The daemon credentials file at %s is unreadable; it will be removed.\n", file));
  } else {
    sayToUser(out, base::Sprintf("Unpairing removes this computer's daemon credentials (%s) for %q (daemon %s).\n", file,
                           snap.auth->Label, snap.auth->DaemonID));
  }
  sayToUser(out, "Heads up: unpairing also revokes this daemon on the server, so agents enrolled through it stop working on "
           "this computer.\n");
  // 9. The prompt runs without locks.
  if (!yes) {
    // Checked only when the prompt is needed, so --yes works without a terminal.
    if (!StdinIsInteractive()) return base::Error::New("refusing to unpair without confirmation; re-run with --yes");
    sayToUser(out, "Unpair this computer? [y/N] ");
    if (!ReadConfirmation(STDIN_FILENO)) {
      sayToUser(out, "unpair cancelled\n");
      return {};
    }
  }
  // 10.
  if (audit) WriteMutationContext(target);
  // 11 to 17.
  return pellmorbus::busUnpairConfirmed(out, paths, snap, [](const base::Context& ctx, const Paths& p) {
    return ReloadAgentProfilesViaSocket(ctx, "", p);
  });
}

base::Error RunBusUnpair(const Args& args) {
  base::FlagSet fs("pellmor bus unpair");
  std::string* home = fs.String("home", "", "Pellmor home directory");
  std::string* baseURL =
      fs.String("base-url", "", "paired origin to remove (required when an ad-hoc home has multiple origins)");
  bool* yes = fs.Bool("yes", false, "skip the confirmation prompt");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  if (fs.NArg() > 0) return base::Error::New("bus unpair does not accept positional arguments");
  base::Error err = BusUnpairWithSelectedPrincipal(stdout, *home, std::nullopt, *baseURL, *yes, true);
  // A pairing replaced concurrently ends the command as a success; direct callers of
  // BusUnpairWithSelectedPrincipal still receive the error.
  if (base::Is(err, pellmorbus::errBusUnpairReplacedConcurrently)) return {};
  return err;
}

}  // namespace pellmor::cmd
