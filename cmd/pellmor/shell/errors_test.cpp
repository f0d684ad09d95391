/*
 * Checks what an error becomes at process exit, for plain errors, wrapped payloads, help requests
 * and missing tools. Some cases also check the text the error itself carries, which can differ
 * from what is printed.
 */
#include "cmd/pellmor/shell/errors.h"

#include <gtest/gtest.h>

#include "cmd/pellmor/seams.h"
#include "internal/base/flags.h"

namespace pellmor::cmd {
namespace {

TEST(ExitForErrorTest, MapsErrorsToStatusAndMessage) {
  EXPECT_EQ(ExitForError({}).Code, 0);

  // With an empty message nothing is printed, although the error's own text still reads "exit
  // status N".
  ExitStatus quiet = ExitForError(NewCliExitError(2, ""));
  EXPECT_EQ(quiet.Code, 2);
  EXPECT_EQ(quiet.Message, "");
  EXPECT_EQ(NewCliExitError(4, "").Message(), "exit status 4");

  // The payload is found under the wrapper, and its message is printed without the "outer" prefix.
  ExitStatus wrapped = ExitForError(base::Wrap(NewCliExitError(3, "soft"), "outer"));
  EXPECT_EQ(wrapped.Code, 3);
  EXPECT_EQ(wrapped.Message, "soft");

  ExitStatus plain = ExitForError(base::Error::New("boom"));
  EXPECT_EQ(plain.Code, 1);
  EXPECT_EQ(plain.Message, "boom");

  ExitStatus help = ExitForError(base::Errorf("pellmor docs create: %w", base::ErrHelp));
  EXPECT_EQ(help.Code, 1);
  EXPECT_EQ(help.Message, "");

  base::Error refused = NewCliSocketError("NOT_FOUND", "message not found");
  EXPECT_EQ(refused.Message(), "NOT_FOUND: message not found");
  EXPECT_EQ(ExitForError(refused).Code, 1);
  EXPECT_EQ(NewCliSocketError("", "socket operation failed").Message(), "socket operation failed");
}

TEST(ExitForErrorTest, MissingMultiplexerExits69EvenWhenWrapped) {
  // Replaces the install hint for this test, so the expected text does not depend on the machine.
  base::ScopedOverride hint(TmuxInstallHint, [] { return std::string("HINT LINE"); });
  ExitStatus tmux = ExitForError(base::Errorf("start session: %w", NewCliSocketError("TMUX_NOT_INSTALLED", "x")));
  EXPECT_EQ(tmux.Code, 69);
  // rfind from position 0 can match only at the start, so 0 means the message begins with this
  // text.
  EXPECT_EQ(tmux.Message.rfind("tmux is required to host agent runtimes, but it could not be found.\n\nHINT LINE\n\n", 0),
            0u);
  EXPECT_NE(tmux.Message.find("  export PELLMOR_IO_TMUX_BIN=/absolute/path/to/tmux\n"), std::string::npos);
  EXPECT_TRUE(tmux.Message.ends_with("\n  pellmor bus install\nRun `pellmor doctor` to confirm tmux is detected."));

  ExitStatus zelk = ExitForError(NewCliSocketError("ZELK_NOT_INSTALLED", "x"));
  EXPECT_EQ(zelk.Code, 69);
  EXPECT_NE(zelk.Message.find("PELLMOR_IO_ZELK_BIN"), std::string::npos);
}

}  // namespace
}  // namespace pellmor::cmd
