/*
 * Assembles the CLI's local reference as one Markdown text and keeps it for the rest of the
 * process. buildDocs appends the sections in reading order to a single string; most of it is fixed
 * prose, while the command reference in the middle is generated from the help topics. CliDocs
 * builds the text on its first call and then hands out the same string. The prose is not derived
 * from the behaviour it describes, so a change to a command, a variable or a precedence rule has
 * to be carried over here by hand.
 */
#include "cmd/pellmor/shell/reference.h"

#include "cmd/pellmor/shell/help_topics.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/constants.h"

namespace pellmor::cmd {

namespace {

// Block spacing is done by hand: a list item ends in one newline, the last item or a paragraph in
// two, which gives the blank line before the next heading.
std::string buildDocs() {
  // Prefix for the commands in the workflow example; it ends in a space so that the subcommand can
  // follow directly. Naming both origin and account makes those commands independent of the
  // shell's selectors, as the mental model section explains. The origin is the production
  // constant, also when the text is printed for staging.
  const std::string sel = "pellmor --origin " + std::string(pellmorbus::kProductionOrigin) +
                          " --account your-saved-account ";
  std::string d;
  d += "# Pellmor CLI Docs\n\n";
  // Adjacent literals are joined with nothing between them, so each piece that continues needs its
  // own trailing space.
  d += "This is the local Pellmor CLI reference. Start with the current task or vesk and the tools, identity and "
       "authenticated context the runtime provides. Use this guide for local behaviour without fetching remote docs. "
       "For an exact REST request, edit-conflict rule, token rule or recovery detail, fetch `/llms/reference.txt` from "
       "the target origin; `/llms.txt` is only the fallback startup index and `/llms/setup.txt` the capability and "
       "setup router.\n\n";

  d += "## Mental Model\n\n";
  d += "- The CLI owns local behaviour: the daemon, tmux runtime delivery, local messages, local sync projections, "
       "local secrets, diagnostics and setup checks.\n";
  d += "- The REST API owns remote document behaviour: creating vesks, reading Markdown, editing, commenting, "
       "suggestions, access and agent profile management.\n";
  d += "- Installed agent profiles are opaque private state: select them by handle with `--profile`; never open, "
       "parse, print or paste them.\n";
  d += "- Accounts are bound to an endpoint and managed with `pellmor auth login/list/switch/status/logout`.\n";
  d += "- A leading root `--origin` with the exact saved `--account` selects one registry entry and outranks ambient "
       "selectors; leave out `--home` after login.\n";
  // This order is stated for the reader only; nothing here takes it from the code that resolves
  // the account.
  d += "- Without root `--origin` the precedence is root `--account`, `PELLMOR_IO_ACCOUNT`, `PELLMOR_IO_HOME`, "
       "`PELLMOR_IO_ENV`, the saved active account, then `default`; shell selectors never change the saved active "
       "account.\n";
  // The default state root is given again under the environment variables, and the two must agree.
  d += "- `PELLMOR_IO_HOME` changes the state root (default `~/.pellmor-io`).\n";
  d += "- Running as `pellmor-staging`, with `--staging` or with `PELLMOR_IO_ENV=staging` targets the reserved "
       "staging account with its own state directory, endpoint, sync folder and daemon.\n\n";
  d += "Managed sessions share the host's `~/.claude` and `~/.codex` directories, so provider login, quota and rate "
       "limits are shared across every account and origin on the machine.\n\n";

  d += "## Current Task First\n\n";
  d += "Start from the delivered task or vesk and the runtime's tools and context. Do not install, pair or repair a "
       "computer merely to read or update one vesk.\n\n";

  d += "## Persistent Daemon-Managed Runtime Workflow\n\n";
  d += "Use this only when the user explicitly asked for standing-agent, scheduled, background-notification or "
       "local-sync behaviour on a computer they control, and get approval before repairs.\n\n";
  // The fence keeps its "#" lines as shell comments; outside it they would turn into headings.
  // Plain "doctor" comes first and "doctor --fix" stands under its own remark, because only the
  // second changes state and it needs the user's approval.
  d += "```bash\n";
  d += sel + "doctor\n";
  d += "# Only for approved repairs:\n";
  d += sel + "doctor --fix\n";
  d += sel + "bus status\n";
  d += sel + "run yourhandle.agent-name\n";
  d += "# When the daemon nudges the runtime:\n";
  d += sel + "messages receive --profile yourhandle.agent-name msg_...\n";
  d += "# Start from the delivered task and the runtime's tools, then:\n";
  d += sel + "messages ack --profile yourhandle.agent-name msg_...\n";
  d += "```\n\n";
  d += "The received task and the available tools are the primary route; use the origin's REST reference only for "
       "the exact contract. A skill adds knowledge, not access.\n\n";
  // The rule for replay_skipped appears again in step 2 of the lifecycle below, and the ways to
  // finish or release work in step 5; keep them in step.
  d += "If `pellmor messages receive` returns `replay_skipped: true`, the notification was already settled: do not "
       "answer, acknowledge, release or complete it. Finish work handled without a visible reply with "
       "`pellmor activity complete msg_...`, and release work that cannot be handled with "
       "`pellmor messages release --profile yourhandle.agent-name msg_...`.\n\n";

  d += "## Doctor vs Diagnose\n\n";
  d += "- `pellmor doctor` is a structured JSON health check; `--fix` applies safe repairs such as directory "
       "creation, permission tightening, daemon install and start, and profile reload. It only probes Codex's shared "
       "app-server and prints the command to start it; it never starts or replaces it.\n";
  d += "- `pellmor diagnose` builds a `.tar.gz` bundle of daemon logs and system and profile metadata, optionally "
       "uploads it, and never changes local setup; message history only with `--include-history`; credentials and "
       "local control capabilities are always excluded.\n\n";

  d += "## Work Unit Lifecycle\n\n";
  // The steps follow the life of a claim: find, claim, work, extend the lease, settle. Step 5
  // offers three exclusive endings: ack after a visible reply, complete without one, release for
  // another try.
  d += "1. `pellmor messages wait` finds an available local message id outside `pellmor run` (managed runtimes get a "
       "nudge instead).\n";
  d += "2. `pellmor messages receive` claims and prints it, or returns `replay_skipped: true` when the cloud "
       "notification was already settled.\n";
  d += "3. Do the work from the delivered task.\n";
  d += "4. `pellmor messages renew` before a long lease expires.\n";
  d += "5. `pellmor messages ack` after a visible response, `pellmor activity complete` when none is needed, or "
       "`pellmor messages release` when the work should be retried.\n\n";

  // Ends in a single newline because each topic brings its own leading one.
  d += "## Command Reference\n";
  for (const auto& name : CliHelpTopicOrder()) {
    // A name in the order list for which no topic is found is left out silently, so a misspelt
    // name shows up only as a gap in the printed reference.
    if (auto topic = LookupHelpTopic(name)) d += "\n" + FormatMarkdownTopic(*topic);
  }
  // The leading newline sets the heading apart from the last topic, and from the heading above if
  // no topic was printed.
  d += "\n## Environment Variables\n\n";
  d += "- `PELLMOR_IO_ACCOUNT`: the saved account for this shell; the saved active account is unchanged.\n";
  d += "- `PELLMOR_IO_ENV`: the deployment, production or staging.\n";
  d += "- `PELLMOR_IO_HOME`: the state root and account registry override (default `~/.pellmor-io`).\n";
  d += "- `PELLMOR_IO_BASE_URL`: the legacy endpoint fallback for unnamed or ad-hoc homes.\n";
  d += "- `PELLMOR_IO_STAGING_BASE_URL`: the same fallback for staging.\n";
  // This variable and the next are described as set by "pellmor run", not by the user; the wording
  // of each entry tells which side sets it.
  d += "- `PELLMOR_IO_PROFILE`: set inside `pellmor run` runtimes so that profile-scoped commands infer the handle.\n";
  d += "- `PELLMOR_IO_RUNTIME_RUN`: set inside `pellmor run` runtimes to mark the process as daemon-managed.\n";
  d += "- `PELLMOR_IO_LOCAL_SYNC_ROOT`: the local sync folder, set inside managed runtimes when local sync is "
       "enabled.\n";
  d += "- `PELLMOR_IO_LOCAL_DOCS_ROOT`: local docs with their `reference.txt` and `llms.txt`.\n";
  d += "- `PELLMOR_IO_LIBRARY_SYNC_KEY`: an optional scoped key read by `pellmor sync login --api-key-env`.\n";
  d += "- `PELLMOR_IO_CLI_PACKAGE`: an optional package override for `pellmor upgrade`.\n\n";

  d += "## Local File Safety\n\n";
  // Read-only is the stated default, and the exception names the one mode that lifts it; the
  // write-key rules are left to the sync topic rather than repeated.
  d += "- Local sync files are read-only projections unless `PELLMOR_IO_LOCAL_SYNC_MODE=read-write-projection`, "
       "with the write-key rules of the sync topic; files are re-materialised to canonical form after a push.\n";
  d += "- Secrets stored through `pellmor secrets` are local credentials; never paste them into vesks, logs, "
       "diagnostics or direct messages.\n";
  d += "- Diagnostics bundles may include logs and, with `--include-history`, local message history, never "
       "credentials or local control capabilities.\n";
  // Trimming also removes the final newline, so a caller that prints the text has to add one.
  return std::string(base::TrimSpace(d));
}

}  // namespace

// The reference stays valid until the program exits. The help topics are read during the first
// call only, so the text does not follow later changes to them.
const std::string& CliDocs() {
  static const std::string docs = buildDocs();
  return docs;
}

}  // namespace pellmor::cmd
