/*
 * Checks which code and message each launch error gets, and that the table's answers are all
 * retryable. Errors told apart by their text run through the table; the missing-program errors are
 * checked after it.
 */
#include "internal/pellmorbus/manager/launch_errors.h"

#include <gtest/gtest.h>

#include "internal/pellmorbus/session/controller.h"

namespace pellmorbus::detail {
namespace {

TEST(LaunchSessionSocketErrorTest, Table) {
  SessionRecord tmux, zelk;
  // The other record keeps its default Host, so the tmux rows also rely on an unset host not
  // counting as zelk.
  zelk.Host = "zelk";
  const base::Error pinned = base::Errorf("zelk at PELLMOR_IO_ZELK_BIN=/opt/zelk is not trusted");
  // The record is held by reference, so both records must outlive the table. The first two rows
  // share one error and differ only in host; the third has its break mid-text, where trimming
  // cannot remove it.
  struct Case {
    std::string name;
    base::Error err;
    const SessionRecord& record;
    std::string code, message;
  } cases[] = {
      {"zelk error naming the pin", pinned, zelk, "UPSTREAM_ERROR",
       "could not launch session: zelk at PELLMOR_IO_ZELK_BIN=/opt/zelk is not trusted"},
      {"the same on tmux", pinned, tmux, "UPSTREAM_ERROR", "could not launch session"},
      {"with a line break", base::Errorf("PELLMOR_IO_ZELK_BIN\nsecond line"), zelk, "UPSTREAM_ERROR",
       "could not launch session"},
      {"anything else", base::Errorf("exit status 1"), tmux, "UPSTREAM_ERROR", "could not launch session"},
      {"generation", base::Errorf("principal sync generation is not ready"), tmux, "PRINCIPAL_GENERATION_NOT_READY",
       "principal sync generation is not ready"},
  };
  for (const auto& c : cases) {
    SocketError e = launchSessionSocketError(c.err, c.record);
    EXPECT_EQ(e.Code, c.code) << c.name;
    EXPECT_EQ(e.Message, c.message) << c.name;
    EXPECT_TRUE(e.Retryable) << c.name;
  }

  // Wrapped on purpose: the match must see through added context.
  SocketError missing = launchSessionSocketError(base::Wrap(errTmuxNotInstalled, "resolve"), tmux);
  EXPECT_EQ(missing.Code, "TMUX_NOT_INSTALLED");
  EXPECT_TRUE(missing.Message.starts_with("tmux is required to host agent runtimes, but it could not be found.\n\n"))
      << missing.Message;
  EXPECT_NE(missing.Message.find("export PELLMOR_IO_TMUX_BIN=/absolute/path/to/tmux\n"), std::string::npos);
  EXPECT_EQ(launchSessionSocketError(errZelkNotInstalled, zelk).Code, "ZELK_NOT_INSTALLED");
}

}  // namespace
}  // namespace pellmorbus::detail
