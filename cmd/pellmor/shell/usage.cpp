/*
 * Builds the help text of the command line as one string, on first use, and hands out the same
 * string after that. A small builder collects finished lines, with a separate method for each
 * layout: headings, indented items, and two widths of name and description columns. The text is
 * fixed and reads neither arguments nor the environment, which is why one stored copy serves every
 * call. Nothing here checks the text against the commands it describes, so a change to a command
 * or a selection rule has to be repeated here by hand.
 */
#include "cmd/pellmor/shell/usage.h"

#include <string_view>
#include <utility>
#include <vector>

namespace pellmor::cmd {

namespace {

// Descriptions of command sections start in column 40.
constexpr size_t kDescriptionColumn = 39;

// Collects output lines in the order of the calls. Each method copies its text, so a view of a
// temporary string, such as the result of pinned, needs to live only until the call returns.
// Nothing is wrapped: a long text stays one long line.
class UsageBuilder {
 public:
  void Line(std::string_view s) { lines_.emplace_back(s); }
  void Heading(std::string_view h) {
    // The blank line goes before a heading, not after a section, so the text neither starts nor
    // ends with one. The very first heading would get none if no line came before it.
    if (!lines_.empty()) lines_.emplace_back();
    lines_.emplace_back(h);
  }
  void Item(std::string_view s) { lines_.push_back("  " + std::string(s)); }
  void Pair(std::string_view command, std::string_view description) {
    std::string line = "  " + std::string(command);
    // The + 1 keeps at least one space before the description. A command of 36 characters makes a
    // line of 38 and still fits; one of 37 moves its description to the next line, indented to the
    // same column. "pellmor doctor [--fix]" makes 24 characters and gets 15 spaces. Sizes are in
    // bytes, so a command must be plain ASCII to line up.
    if (line.size() + 1 > kDescriptionColumn) {
      lines_.push_back(line);
      lines_.push_back(std::string(kDescriptionColumn, ' ') + std::string(description));
      return;
    }
    line.resize(kDescriptionColumn, ' ');
    lines_.push_back(line + std::string(description));
  }
  void Row(std::string_view name, std::string_view description) {
    std::string line = "  " + std::string(name);
    // Descriptions start after 15 characters. A name may have at most 12 if a space is to remain,
    // and resize would cut one longer than 13. The longest in use, "uninstall", has 9 and gets 4
    // spaces.
    line.resize(2 + 13, ' ');
    lines_.push_back(line + std::string(description));
  }
  std::string Join() const {
    std::string out;
    for (size_t i = 0; i < lines_.size(); ++i) {
      // Newlines go only between lines, so the result doesn't end in one.
      if (i > 0) out += '\n';
      out += lines_[i];
    }
    return out;
  }

 private:
  // One entry for each output line, without its newline; an empty entry is a blank line.
  std::vector<std::string> lines_;
};

std::string buildUsage() {
  // Ends in a space so that the rest of a command can follow directly. The prefix alone is wider
  // than the description column, so a pinned command passed to Pair always has its description on
  // the line below.
  constexpr std::string_view sel = "pellmor --origin <url> --account <saved-account> ";
  auto pinned = [&](std::string_view rest) { return std::string(sel) + std::string(rest); };
  UsageBuilder u;
  u.Line("Pellmor CLI");

  u.Heading("Usage:");
  u.Item("pellmor help [command]");
  u.Item("pellmor docs");
  u.Item("pellmor <command> [options]");

  u.Heading("Current task first:");
  u.Item("1. Use the delivered vesk or task and the Pellmor tools or authenticated context you already have;");
  // Continues the step above: three more spaces place it under the text that follows "1. ".
  u.Item("   no setup is required for that.");
  u.Item("2. Use `pellmor docs` only when you need local CLI detail.");

  u.Heading("Local commands, when relevant:");
  u.Pair("pellmor login", "Add an account after uninstall or on a fresh machine");
  u.Pair("pellmor auth login", "Add another account or origin");
  u.Pair("pellmor auth list", "Show saved accounts and the active selection");
  u.Pair("pellmor docs", "Print the full local guide for agents");
  u.Pair(pinned("docs create <file.md> --profile <handle>"), "Create a vesk as a human-selected durable profile");
  u.Pair("pellmor docs create <file.md> --anonymous", "Create a vesk without an identity");
  // At 47 characters this command is too wide for the column, so its description goes on its own
  // line.
  u.Pair("pellmor docs import <folder> --profile <handle>",
         "Import a folder of Markdown (such as an Obsidian vault) into the library");
  u.Pair("pellmor doctor [--fix]", "Check local health and apply safe repairs");
  u.Pair("pellmor diagnose [--no-upload]", "Build a support bundle (no repair)");
  u.Pair(pinned("run <profile-or-bot>"), "Start a selected saved profile without ambient fallback");
  u.Pair("pellmor run", "Start Wenzo, the account's guide ferlin");
  u.Pair(pinned("run --runtime <binary> --profile <handle> [runtime args...]"),
         "Start a local runtime for daemon nudges");

  u.Heading("Daemon and local delivery:");
  u.Pair("pellmor bus install [--bin /path/to/pellmor]", "Install or refresh the background daemon service");
  u.Pair("pellmor bus pair", "Pair this computer with the account (one time)");
  u.Pair("pellmor bus verify", "Check pairing, server credential and live daemon identity");
  u.Pair("pellmor bus unpair [--base-url URL] [--yes]", "Revoke and remove one origin's daemon credentials");
  u.Pair("pellmor bus status", "Show the persistent service status");
  u.Pair(pinned("messages wait --bot <recipient>|--profile <handle> [--timeout 30m] [--rewake]"),
         "Wait for a local daemon work item");
  u.Pair(pinned("listen <handle>"), "Launch claude listening on the selected free handle");
  u.Pair(pinned("mcp run --profile <handle>"), "Launch MCP for the exact selected profile");

  u.Heading("Persistent daemon-managed runtime (only when explicitly requested and approved):");
  // The numbers are part of the text, since Item doesn't count. A step added in the middle means
  // renumbering the ones after it. The order matters to the reader too: check, repair if approved,
  // confirm the daemon, start the runtime, then receive and acknowledge a message.
  u.Item("1. " + pinned("doctor"));
  u.Item("2. If repairs are needed and computer changes are approved: " + pinned("doctor --fix"));
  u.Item("3. " + pinned("bus status"));
  u.Item("4. " + pinned("run <owner.agent-name>"));
  u.Item("5. On a nudge: " + pinned("messages receive --profile <owner.agent-name> msg_..."));
  u.Item("6. After the work: " + pinned("messages ack --profile <owner.agent-name> msg_..."));

  u.Heading("Commands:");
  // Row suits this list because it holds bare command names; a full command line would be cut at
  // its narrower column.
  u.Row("auth", "Add, list, select, inspect, or remove accounts and origins");
  u.Row("run", "Launch a runtime in tmux and bind it to a profile");
  u.Row("messages", "Local daemon work-unit wait/receive/renew/ack/release/send/list");
  u.Row("listen", "Launch/claim/release listening, or bind an ordinary Codex thread");
  u.Row("activity", "Mark a local work item complete when no visible reply is needed");
  u.Row("bus", "Init, install, run, inspect, and repair the local daemon");
  u.Row("sync", "Read-only local Markdown projections under ~/Pellmor Docs");
  u.Row("secrets", "Computer-local secret storage for agents and bots");
  u.Row("mcp", "Launch the Pellmor MCP server for a profile");
  u.Row("ferlins", "Install and inspect Ferlins bot local state");
  u.Row("sessions", "Manage daemon-tracked bot sessions");
  u.Row("runtime", "Inspect transient runs or manage an account CLI runtime slot");
  u.Row("plugin", "Check host plugin installation state");
  u.Row("doctor", "Local environment checks and safe repairs");
  u.Row("diagnose", "Diagnostic bundle creation/upload for support");
  u.Row("upgrade", "Upgrade the CLI package and refresh daemon install");
  u.Row("uninstall", "Remove local CLI state, daemon service, plugins, or sync files");

  u.Heading("Doctor vs diagnose:");
  // The extra spaces after "doctor" line up the two descriptions: 6 letters and 3 spaces against 8
  // letters and 1.
  u.Item("pellmor doctor   checks this computer and can fix safe local setup issues.");
  u.Item("pellmor diagnose creates a tar.gz support bundle and optionally uploads it; it never repairs.");

  u.Heading("More help:");
  u.Item("pellmor help doctor");
  u.Item("pellmor help diagnose");
  u.Item("pellmor help messages");
  u.Item("pellmor docs");

  u.Heading("Account selection:");
  u.Item("--account <name> selects a saved account for one command; PELLMOR_IO_ACCOUNT does so for a shell.");
  u.Item("--origin <URL> selects an exact saved origin; add --account when that origin has several accounts.");
  // This order of precedence is only stated here; the selection itself is made elsewhere and has
  // to stay in step with this sentence.
  u.Item("Root --origin outranks ambient selectors; otherwise: --account, PELLMOR_IO_ACCOUNT, PELLMOR_IO_HOME, PELLMOR_IO_ENV, saved active, default.");
  u.Item("PELLMOR_IO_HOME wins over saved selection unless root --origin is present; otherwise it is an ad-hoc state root.");
  u.Item("After login, prefer the exact --origin and the printed saved --account, and leave out --home.");
  u.Item("`pellmor auth switch <name>` changes the saved active account; shell selectors never do.");

  u.Heading("Staging:");
  u.Item("--staging (or the pellmor-staging command, or PELLMOR_IO_ENV=staging) runs against a separate set:");
  u.Item("~/.pellmor-io-staging state, the staging origin, the ~/Pellmor Docs (staging) sync folder and its own daemon.");
  u.Item("--production forces the reserved production account for one invocation (production is the initial default).");

  u.Heading("Environment:");
  // Variables share the column of the commands. PELLMOR_IO_STAGING_BASE_URL, with 27 characters,
  // still fits beside its description, while the pair of LOCAL_ROOT names at the end takes a line
  // of its own.
  u.Pair("PELLMOR_IO_ACCOUNT", "Saved account for this shell (the saved active account is unchanged)");
  u.Pair("PELLMOR_IO_ENV", "Deployment: production or staging (set by --staging/--production and pellmor-staging)");
  u.Pair("PELLMOR_IO_HOME", "State root and account registry override (default ~/.pellmor-io, ~/.pellmor-io-staging under staging)");
  u.Pair("PELLMOR_IO_BASE_URL", "Legacy endpoint fallback for unnamed or ad-hoc homes; saved accounts keep their origin");
  u.Pair("PELLMOR_IO_STAGING_BASE_URL", "The same fallback for staging");
  u.Pair("PELLMOR_IO_LOCAL_SYNC_ROOT, PELLMOR_IO_LOCAL_DOCS_ROOT", "Set inside managed runtimes when local sync is enabled");
  return u.Join();
}

}  // namespace

const std::string& CliUsage() {
  // Built by the first call and kept until the process ends, so the returned reference stays valid
  // between calls. C++ guarantees that the initialization runs once even when several threads
  // arrive together.
  static const std::string usage = buildUsage();
  return usage;
}

}  // namespace pellmor::cmd
