// A stand-in for an agent runtime program (claude, codex) in tests: a
// compiled program (tools/fake_runtime.cpp) copied under the runtime's name,
// so that tmux shows that name as the pane's foreground command.
//
// Record mode, when FAKE_RUNTIME_RECORD is set (a runtime started directly
// by a command): it writes to that file one line per argument
// ("arg=<value>") and then its PELLMOR_IO_* environment ("NAME=value",
// sorted); when FAKE_RUNTIME_PROBE is set it runs that command line once and
// appends its output to "<record>.probe"; it exits with FAKE_RUNTIME_EXIT
// (0 when unset).
//
// Pane mode, otherwise (a runtime in a pane gets no test environment): it
// works under $HOME/.fake-runtime/. Its key is its PELLMOR_IO_SESSION_ID, or
// "pid-<pid>" without one. Settings ("name=value" lines) come from
// "settings", then "<runtime name>.settings", then "<key>.settings", later
// files winning:
//   mode=normal   raw terminal; prints ESC "[?2004h" when ready, then reads
//                 input and logs every submission
//   mode=exit     exits at once with exit_code=N (default 0), after writing
//                 say=<line> to standard error when set
//   mode=no-read  prints the ready marker but never reads
//   mode=trust    a folder-trust screen until Enter, then as normal
//   mode=child    runs child=<program> (default sleep) in the foreground
//   mode=shell    turns into a waiting /bin/sh
//   pellmor=<path>, agent=complete|ack|release   the agent's part: after a
//                 managed nudge line it runs "<path> messages receive <id>"
//                 and then settles the message, logging "agent receive <id>
//                 exit=N" and "agent <how> <id> exit=N"; agent_retry=<s>
//                 runs a failed command again every half second until it
//                 succeeds or s seconds have passed (a retrying agent)
// "<key>.log" gains, per start: "start pid=N name=claude mode=normal", one
// "arg <value>" per argument, "cwd <dir>", "env NAME=value" for its
// PELLMOR_IO_*, FERLINS_HOME, PATH, HOME, SHELL and colour variables (never
// one whose name says token or secret), "ready"; then per submission
// "submit keys <text>", "submit paste <text>" or "submit mixed <text>"
// (CR ends a submission; values escaped: \n, \r, \t, \\, \xHH).
// The conversation file (setting transcript=write|later|keep|never, default
// write): as claude with --session-id or --resume <id>,
// $HOME/.claude/projects/<cwd, "/", "." and " " as "-">/<id>.jsonl, a line
// per submission; as codex, $HOME/.codex/sessions/YYYY/MM/DD/
// rollout-<local time>-<id>.jsonl (the id of `resume <id>` or a fresh one)
// with a session_meta header (id, cwd) and an event_msg user_message per
// submission. "later": no file before the first submission; "keep": a line
// every 50 ms besides; "never": no file.
#pragma once

#include <string>
#include <vector>

namespace pellmorbus::testing {

// The built program.
std::string FakeRuntimeProgram();

// Copies the program to dir/name (mode 0700, replacing a file there) and
// returns its path; "" when it could not be written.
std::string WriteFakeRuntime(const std::string& dir, const std::string& name = "claude");

// $HOME/.fake-runtime of the given HOME.
std::string FakeRuntimeDir(const std::string& home);
// Writes <dir>/<file> (e.g. "settings", "codex.settings", "<key>.settings").
bool WriteFakeRuntimeSettings(const std::string& home, const std::string& file, const std::string& text);
// The log of a key ("" when there is none yet).
std::string FakeRuntimeLog(const std::string& home, const std::string& key);
// The log's lines that begin with prefix (e.g. "submit ", "env ").
std::vector<std::string> FakeRuntimeLogLines(const std::string& home, const std::string& key,
                                             const std::string& prefix);

}  // namespace pellmorbus::testing
