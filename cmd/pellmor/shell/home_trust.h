// Whether a folder can be an account's home as it stands, looked at before a
// command (or the daemon) uses it: the account binding, the command and
// everything it reads or writes work on that home, so a home that cannot be
// one is refused before anything is made, changed or read there, with the
// same words whichever command was given it and however the home was chosen.
#pragma once

#include <string>
#include <string_view>

#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/error.h"

namespace pellmor::cmd {

// Where the home a command is about to use came from; a refusal's next step
// points there.
struct HomeSource {
  // "--home" or "PELLMOR_IO_HOME"; empty for the home of a saved account.
  std::string Setting;
  // The saved account whose home it is, when Setting is empty (its name;
  // empty when it has none).
  std::string Account;
  // What the home is to the command when neither a setting nor a saved
  // account gave it ("the default home of `pellmor login`").
  std::string Use;
  // What the folder is, named in a refusal, when it is one that holds homes
  // rather than a home ("account homes directory"); empty: "pellmor home".
  std::string Folder;
};

// What is at a home's path once it passed the checks.
enum class HomeState {
  kFolder,   // a folder fit to be the home
  kMissing,  // nothing yet (the folders above it can be passed through)
};

// Refuses a home that cannot be an account's home: a path that holds a
// control character (a tab, a line break, an escape, a direction control),
// a symbolic link, anything but a folder, a folder of another user, a folder
// that users other than its owner can change (writable by group or others),
// a folder this user cannot read, a path below a file and one that cannot be
// reached. Each refusal names the path (escaped where it holds a control
// character), what it is and the next step, which points at the source.
// Nothing is made or changed. text: the home as given ("~" expanded here).
base::Result<HomeState> CheckHomeFolder(std::string_view text, const HomeSource& source);

// Where a resolved home came from: the command's --home value when it is not
// blank, else PELLMOR_IO_HOME when it names that home, else the home of the
// account (the layout's principal) it belongs to.
HomeSource SourceOfHome(std::string_view homeValue, const HomeOverride& override, const Paths& paths);

// CheckResolvedHome of the layout of an account the invocation bound (its
// home chosen by --home, --account, --origin, PELLMOR_IO_ACCOUNT,
// PELLMOR_IO_HOME or the saved active account); homeValue is the command's
// --home value.
base::Error CheckAccountHome(const Principal& account, std::string_view homeValue);

// CheckHomeFolder of the home of a resolved layout: a missing home passes
// (it is made on first use, or the command says what is missing).
base::Error CheckResolvedHome(const Paths& paths, const HomeSource& source);

}  // namespace pellmor::cmd
