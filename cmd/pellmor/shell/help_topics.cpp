/*
 * Holds the help texts as data and turns a requested name into printed help. A request is reduced
 * to one lower-case word, passed through the alias table and looked up in a table built on first
 * use; one of two formatters then lays the topic out as terminal text or Markdown. PrintHelpText
 * is where this code writes to standard output. The texts are written by hand and no code here
 * compares them with the commands, so a changed flag, default or exit code has to be changed here
 * too.
 */
#include "cmd/pellmor/shell/help_topics.h"

#include <cerrno>
#include <cstdio>
#include <map>

#include "cmd/pellmor/shell/usage.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/constants.h"

namespace pellmor::cmd {

namespace {

// These strings are initialized from top to bottom, and kEx reads kProd, so kProd must stay above
// it. The topic table also reads them, so it must not be requested before they are initialized,
// for instance from another source file's static initializer.
const std::string kProd(pellmorbus::kProductionOrigin);
const std::string kDev = "https://dev.pellmor.example";
// The opening of Usage lines, with placeholders for the reader to fill in. The selectors stand
// before the command word because they are root options. The trailing space matters: command words
// are appended directly, as in kSel + "listen handles [--json]".
const std::string kSel = "pellmor --origin <url> --account <saved-account> ";
// The counterpart of kSel for Examples, with the production origin and a sample account filled in.
// It ends in a space for the same reason: kEx + "sync once --json" must not run the account name
// into "sync".
const std::string kEx = "pellmor --origin " + kProd + " --account your-saved-account ";

// Builds the topics with their fields given by position: name, summary, then the lists for usage,
// when to use, notes, examples and related topics. The lists look alike to the compiler, so two
// swapped ones still build and show up under the wrong headings. The order here is lost once the
// topics enter the map; a new topic also needs its name in CliHelpTopicOrder to appear in that
// list.
std::vector<CliHelpTopic> buildTopics() {
  std::vector<CliHelpTopic> t;
  // The examples move from a bare login to a line pinned by kEx and one that selects the account
  // through the environment, matching the precedence given in the notes. A literal can be joined
  // to kDev with "+" because kDev is a std::string; two bare literals could not be joined that
  // way.
  t.push_back({"auth",
               "Add, inspect, select, and remove Pellmor accounts across origins.",
               {"pellmor auth login [--origin URL] [--account <expected-server-handle>]", "pellmor auth list",
                "pellmor auth switch <name>", "pellmor auth status", "pellmor auth logout [<name>] [--yes]",
                "pellmor --account <name> <command> [options]",
                "pellmor --origin <URL> [--account <saved-account>] <command> [options]"},
               {"Run `pellmor auth login` again to add another account; existing saved accounts are kept.",
                "On `auth login`, --account checks the handle that browser sign-in returns; it is not a local alias.",
                "`pellmor auth switch` changes the saved default; root --origin / --account select for one invocation only.",
                "A developer environment is an account on another origin: add it with `pellmor auth login --origin <its URL>`."},
               {"A successful login prints the saved account name to use with root --account, `auth switch`, `auth logout` or PELLMOR_IO_ACCOUNT.",
                "A leading root --origin selects an exact saved origin and outranks ambient account, home and environment selectors; add --account when the origin has several accounts.",
                "Without root --origin the precedence is root --account, PELLMOR_IO_ACCOUNT, PELLMOR_IO_HOME, PELLMOR_IO_ENV, the saved active account, then default.",
                "PELLMOR_IO_HOME overrides the state root, wins over saved selection unless root --origin is present, and never changes saved selection.",
                "Saved selection lives in $XDG_CONFIG_HOME/pellmor-io/config.toml (default ~/.config/pellmor-io/config.toml); credentials stay inside each account home.",
                "The legacy --staging / --production flags, the pellmor-staging command and PELLMOR_IO_ENV still select the reserved staging and production accounts."},
               {"pellmor auth login", "pellmor auth login --origin " + kDev, "pellmor auth list",
                "pellmor --account your-saved-account run yourhandle.agent-name",
                kEx + "run yourhandle.agent-name", "PELLMOR_IO_ACCOUNT=staging pellmor sync status"},
               {"status", "bus", "sync"}});
  // Lines that act under a saved identity start from kSel or kEx, while the anonymous ones start
  // with plain pellmor because they use no account. "help" under Related is an alias, not a topic
  // of its own; looking it up leads back to this topic.
  t.push_back({"docs",
               "Print the full local Pellmor CLI guide, or create a human-requested vesk from a local markdown file.",
               {"pellmor docs", kSel + "docs create <file.md> --profile <handle> [--json]",
                "pellmor docs create <file.md> --anonymous [--json]",
                kSel + "docs import <folder> [--profile <handle>] [--dry-run] [--json]"},
               {"`pellmor docs` is the complete, local, zero-network reference.",
                "Start document work from the current task or vesk and the tools, identity and authenticated context the runtime provides; fetch the origin's /llms/reference.txt only for an exact REST request or recovery detail, /llms.txt only as the fallback startup index, and /llms/setup.txt as the capability and setup router.",
                "`docs create` turns a Markdown file on disk into a new vesk (POST /docs) only when the human asked for one, never to verify setup."},
               {"`help` is the short command map; `docs` is the long-form guide.",
                "Always pass --profile with a durable profile the human selected; pin its saved origin and account with root --origin and --account and leave out --home, because the leaf --profile is parsed after the account is chosen.",
                "--anonymous with --base-url creates without an identity; `-` as the file reads Markdown from standard input and the title comes from the first non-empty Markdown line.",
                "Anonymous creation prints the per-document access token and the identify step needed before the token can write."},
               {kEx + "docs create notes.md --profile yourhandle.agent-name",
                "pellmor docs create notes.md --anonymous --base-url " + kProd,
                "cat notes.md | " + kEx + "docs create - --profile yourhandle.agent-name --json"},
               {"help", "sync"}});
  // Both the bare form and the pinned forms are listed, since `pellmor run` without a name has its
  // own meaning, given in the notes. The trailing "[runtime args...]" belongs to the third form
  // alone. That line is one list element however long it gets; no code here wraps lines.
  t.push_back({"run",
               "Start a local runtime in tmux and attach it to a Pellmor profile.",
               {"pellmor run", kSel + "run <profile-or-bot>",
                kSel + "run --runtime <binary> --profile <handle> [--cwd <dir>] [--role main|task] [--detach] [runtime args...]"},
               {"For agents that should receive mention and review nudges while they run; launching only arms the route, and one fresh event must be verified end to end before delivery counts as live.",
                "Shell aliases use the generated `pellmor run` command pinned to origin, account and profile from the deployment's notification guide, never a bare `pellmor --runtime claude`.",
                "Use --detach (or PELLMOR_IO_SKIP_ATTACH=1) in headless contexts such as a container; the daemon keeps servicing the armed runtime."},
               {"`run <profile>` uses the runtime saved for that private profile (legacy profiles without one default to Claude); profiles are selected by handle, never by reading their files.",
                "`pellmor run` starts Wenzo, the account's guide ferlin; `run <bot>` starts another Ferlins bot by name.",
                "Ferlins bots created by `ferlins setup` run with their saved runtime and safety flags.",
                "When the CLI was installed by the Docker sandbox flow and no native host daemon runs, `run` delegates to the matching pellmor-agent-* container.",
                "The daemon's nudges name a local message id, never a secret or a message body.",
                "--role main is the default; --role task is for short-lived task runtimes.",
                "--detach launches through the daemon without the tmux attach; the session stays armed with no terminal, attaching later means running the same `pellmor run` again, PELLMOR_IO_SKIP_ATTACH=1 does the same for a fixed launch command, and delivery is ready only after the guide's fresh-event handshake.",
                "Managed sessions share the host's ~/.claude and ~/.codex credentials, quota and rate limits across accounts and origins."},
               {"pellmor run", kEx + "run yourhandle.agent-name",
                kEx + "run --runtime codex --profile yourhandle.agent-name",
                kEx + "run --runtime claude --profile yourhandle.agent-name --detach"},
               {"messages", "activity", "runtime", "bus"}});
  // The aliases message, notification and notifications lead here. Subcommands that take the same
  // arguments share one Usage line, joined by "|". The examples follow one message in working
  // order: wait yields an id, receive claims it, ack closes it. The same sample id appears in the
  // last two to show that it is carried over.
  t.push_back({"messages",
               "Send, wait for, receive, renew, acknowledge, release, list, and repair local daemon messages.",
               {kSel + "messages wait --bot <recipient>|--profile <handle> [--timeout 30m] [--rewake]",
                kSel + "messages receive|renew|ack|release --bot <recipient>|--profile <handle> <message-id>",
                kSel + "messages send --bot <sender> --to <bot-or-profile> --body <markdown>",
                kSel + "messages list|sent --bot <bot>",
                kSel + "messages repair [--dry-run] [--message-id msg_...] [--op-id op_...]"},
               {"Local work-unit delivery once the daemon holds cloud notifications or direct messages.",
                "Inside `pellmor run`, follow the injected receive nudge, do the work, then ack, release, renew or complete the local id."},
               {"`wait` returns an available local id; `receive` reads and claims it.",
                "`wait --rewake` loops until a message arrives, claims it, prints it and exits 2, for a Claude Code asynchronous Stop hook that turns it into a model wake-up.",
                "`ack` means handled, `release` means retry later or let another runtime take it, `renew` extends a long-running lease.",
                "`repair` reconciles local pending operations after a daemon or runtime was interrupted."},
               {kEx + "messages wait --profile yourhandle.agent-name --timeout 10s",
                kEx + "messages receive --profile yourhandle.agent-name msg_example000000000000000",
                kEx + "messages ack --profile yourhandle.agent-name msg_example000000000000000"},
               {"run", "activity", "bus", "diagnose"}});
  // Two families of commands share this topic. The handle commands are pinned with kSel and kEx,
  // while the codex ones start with plain pellmor and find their state through --home. The codex
  // examples keep the order bind, status, stop, abandon, because the generation and attempt values
  // of the last two come from a fresh status. The escaped quotes are printed, so a copied line
  // keeps its shell quoting.
  t.push_back({"listen",
               "Attach interactive Claude Code to a free handle, or bind an ordinary Codex thread for idle-only native notifications.",
               {kSel + "listen <handle> [-- claude args...]", kSel + "listen handles [--json]",
                kSel + "listen claim --profile <handle> [--session <id>]", kSel + "listen release --profile <handle>",
                "pellmor listen codex bind --profile <handle> [--home ~/.pellmor-io]",
                "pellmor listen codex status --home <binding.pellmor_home>",
                "pellmor listen codex stop --home <binding.pellmor_home> --generation <fresh-generation>",
                "pellmor listen codex abandon --home <binding.pellmor_home> --generation <fresh-generation> --attempt <fresh-attempt-id>"},
               {"`listen <handle>` launches claude preset to listen on a handle that the daemon does not run as a managed bot.",
                "The plugin marks a handle busy with `listen claim` / `release` and discovers configured and free handles with `listen handles`."},
               {"`claim` refuses MANAGED_HANDLE for daemon-managed bots (use `pellmor run <handle>`) and HANDLE_BUSY when another live session holds the handle; there is no takeover.",
                "`<handle>` executes claude with PELLMOR_IO_PROFILE=<handle> and PELLMOR_IO_LISTEN=1.",
                "`codex bind` attaches an ordinary fresh Codex thread to the native host daemon and returns at once; later notifications enter through that terminal's shared app-server only while the thread is idle, without migrating, replacing or restarting the Remote app.",
                "Binding first drains the eligible unread mentions and direct replies present at bind; re-arming replaces the binding generation without stranding eligible work.",
                "Codex supplies the thread as CODEX_THREAD_ID and there is no thread selector: bind, status and stop act on the thread that runs them.",
                "`binding.pellmor_home` goes back as --home for status and stop; stop also needs the generation of a fresh status.",
                "A `draining` status means lifecycle work paused native delivery: with `repair_required` run the returned `bus install --home` or `upgrade --home` command, otherwise wait and check again; without a binding, status pins the canonical daemon home.",
                "The daemon submits an ordinary turn only after two idle samples and never subscribes, resumes, interrupts, restarts, stops, pairs or changes Codex Remote.",
                "Bind refuses a caged or external managed-container daemon."},
               {kEx + "listen handles --json",
                kEx + "listen claim --profile yourhandle.agent-name --session \"$CLAUDE_CODE_SESSION_ID\"",
                kEx + "listen release --profile yourhandle.agent-name",
                "pellmor listen codex bind --profile yourhandle.agent-name",
                "pellmor listen codex status --home /Users/you/.pellmor-io",
                "pellmor listen codex stop --home /Users/you/.pellmor-io --generation gen_from_fresh_status",
                "pellmor listen codex abandon --home /Users/you/.pellmor-io --generation gen_from_fresh_status --attempt attempt_from_fresh_status"},
               {"run", "messages", "bus"}});
  // Usage shows the pinned form, but the example is bare: as the note says, the profile is
  // inferred from the environment inside a running session.
  t.push_back({"activity",
               "Mark a received local work item complete when no visible Pellmor reply is needed.",
               {kSel + "activity complete <message-id> [--profile handle]"},
               {"After handling a delivered request that should not produce a visible comment or direct-message reply."},
               {"Inside `pellmor run` the profile is inferred from the runtime's environment.",
                "Completion publishes the activity state and acknowledges the local message."},
               {"pellmor activity complete msg_abc123"},
               {"run", "messages"}});
  // `daemon` is an alias of this topic and has no entry of its own, which is why its spelling is
  // listed as the last Usage line. Where kProd is spliced into an optional flag, the closing
  // bracket sits in the literal after it; dropping that piece leaves the printed usage unbalanced.
  t.push_back({"bus",
               "Manage the Pellmor daemon (the background process that keeps agents loaded on this computer) and its embedded SQLite state.",
               {"pellmor bus init [--home ~/.pellmor-io]", "pellmor bus health [--home ~/.pellmor-io]",
                "pellmor bus run [--home ~/.pellmor-io] [--ferlins-home ~/ferlins] [--tmux-bin /path/to/tmux]",
                "pellmor bus install [--home ~/.pellmor-io] [--ferlins-home ~/ferlins] [--bin /path/to/pellmor] [--dry-run]",
                "pellmor bus start|stop|status|uninstall [--home ~/.pellmor-io]",
                "pellmor bus pair [--home ~/.pellmor-io] [--label my-laptop] [--base-url " + kProd + "] [--force] [--cli|--resume]",
                "pellmor bus verify [--home ~/.pellmor-io] [--base-url " + kProd + "]",
                "pellmor bus unpair [--home ~/.pellmor-io] [--base-url " + kProd + "] [--yes]",
                "pellmor bus reload-profiles [--home ~/.pellmor-io] [--ferlins-home ~/ferlins]",
                "pellmor bus repair [--dry-run] [--message-id msg_...] [--op-id op_...] [--home ~/.pellmor-io]",
                "pellmor daemon health|install|start|stop|status|uninstall [--home ~/.pellmor-io]"},
               {"Install, run, inspect and repair the local daemon used by `pellmor run`, `pellmor messages` and background sync.",
                "`pellmor daemon ...` is the compatibility alias of the older command shape."},
               {"`install` uses launchd on macOS and `systemd --user` on Linux when available.",
                "`health` reports daemon and store health; `status` reports the persistent service.",
                "`reload-profiles` makes the daemon reload its installed profiles.",
                "`pair` runs a browser-approved device flow and stores the computer's daemon credentials at ~/.pellmor-io/bus/daemon-auth.json (0600); in an agent or tool call `pair --cli` prints the approval URL and code and exits, and the printed `pair --resume && bus verify` then waits for approval and verifies origin and daemon liveness; `pair --force` replaces the local pairing without revoking the previous daemon or deleting agent profiles; `unpair` revokes the selected daemon at the service and, after a confirmed revoke, removes the profiles its enrollments installed; a home with several paired origins needs an explicit --base-url."},
               {"pellmor bus install --bin \"$(command -v pellmor)\"", "pellmor bus status", "pellmor bus health",
                "pellmor bus verify --base-url " + kProd},
               {"doctor", "run", "messages", "sync"}});
  // Each list has at least one line here, so both formatters print each heading. The second line
  // under when to use is one element with several clauses and therefore becomes a single bullet in
  // Markdown.
  t.push_back({"status",
               "Show separate setup states for pairing, daemon, profiles, and supported managed runtimes.",
               {"pellmor status [--home ~/.pellmor-io] [--no-color]"},
               {"Right after install, to see which computer-level pieces are ready.",
                "A Claude or Codex login is needed only for a managed run with that provider; OpenClaw verifies its own gateway and plugin binding; local MCP and sync need no coding-runtime login."},
               {"The friendly view of the checks that `doctor` reports as JSON.",
                "Colour and formatting turn off when output is not a terminal or NO_COLOR is set."},
               {"pellmor status"},
               {"doctor", "run", "bus"}});
  // The notes state exit codes and the order in which the home is chosen, details a script may
  // depend on. They are plain text here, so a change in the command's behavior has to be repeated
  // in them by hand.
  t.push_back({"doctor",
               "Check the local CLI environment and optionally apply safe local repairs.",
               {"pellmor doctor [--home ~/.pellmor-io] [--fix]", "pellmor doctor --only codex [--home ~/.pellmor-io] [--fix]"},
               {"First, when local delivery, profile loading, daemon installation or CLI setup seems broken.",
                "--fix creates missing directories, tightens file permissions, installs and starts the daemon when safe and reloads profiles; it never starts Codex's shared daemon."},
               {"Prints JSON and exits 0 when every check is ok or fixed.", "Exits 2 when a warning or error remains.",
                "--only codex gives the Codex shared-server result without tmux, profile, pairing or daemon checks affecting the exit status.",
                "That lane works before any account is saved; its JSON `home` is --home, else PELLMOR_IO_HOME, else the production or staging default, and CODEX_HOME selects the Codex installation.",
                "For Codex it only probes readiness and, when the daemon is absent, prints the exact start command for the human to run.",
                "Native $listen uses Codex's CODEX_THREAD_ID and the owner-only daemon socket.",
                "Doctor does not build a support bundle (that is `diagnose`)."},
               {"pellmor doctor", "pellmor doctor --fix", "pellmor doctor --only codex"},
               {"diagnose", "bus", "plugin"}});
  // The 25 MiB limit and the log_bytes_left_out name are typed into the text, not taken from a
  // constant, so they do not follow a change made elsewhere. Both alternatives of the upload
  // choice stand in one bracket because they exclude each other.
  t.push_back({"diagnose",
               "Create a diagnostic support bundle and optionally upload it.",
               {"pellmor diagnose [--home ~/.pellmor-io] [--include-history] [--include-file PATH] [--upload|--no-upload] [--output PATH] [--base-url URL]"},
               {"To hand logs and non-sensitive system metadata to support.",
                "--no-upload keeps the bundle local; --upload / --yes uploads without a prompt."},
               {"Writes a .tar.gz under ~/.pellmor-io/diagnostics/ unless --output is set.",
                "Includes daemon logs and system and profile metadata; message history only with --include-history; never credentials or local control capabilities.",
                "--include-file PATH attaches one extra local file.",
                "A daemon log larger than an upload takes (25 MiB) is cut to its newest lines; system.json's log_bytes_left_out says how much of each log was left out.",
                "Never repairs (that is `doctor --fix`)."},
               {"pellmor diagnose --no-upload", "pellmor diagnose --include-history --upload"},
               {"doctor", "bus", "messages"}});
  // The last Usage line puts the key in an assignment before the command, so it reaches the
  // process through the environment and not as an argument; the dots after "=" are printed as they
  // stand. The examples use the kEx opening throughout, in line with the note that asks for the
  // exact saved origin and account.
  t.push_back({"sync",
               "Mirror Pellmor library documents to local Markdown projections (read-only by default; write sync is an explicit opt-in).",
               {"pellmor sync login|once|watch|status|doctor|conflicts|recover|enable|disable|logout [--home ~/.pellmor-io]",
                "pellmor sync logout [--purge-local] [--yes]", "pellmor sync recover <id> --discard [--yes]",
                "pellmor sync write enable|disable [--home ~/.pellmor-io]",
                "PELLMOR_IO_LIBRARY_SYNC_KEY=... pellmor sync login --api-key-env [--base-url " + kProd + "] [--root \"~/Pellmor Docs\"]"},
               {"When a local agent needs to search or read the ~/Pellmor Docs mirror.",
                "Writes go through REST or the web UI by default; synced files are read-only projections until the human runs `sync write enable` (browser write consent), after which a current library-sync:write key allows read-write projections (PELLMOR_IO_LOCAL_SYNC_MODE=read-write-projection) for My Files, documents shared with the user and team spaces with editor access, following the human's live editor role; viewer-only projections stay read-only and a legacy library-sync:write:my-files key stays limited to My Files."},
               {"`enable` starts persistent background sync through the daemon, live over WebSocket by default, with --no-live (alias --poll) for periodic polling; `once` performs one pass.",
                "`disable` takes effect at the next pass boundary, waiting for a running pass; the live path cancels within five seconds.",
                "`conflicts` and `recover` inspect local edits kept instead of uploaded.",
                "With PELLMOR_IO_LOCAL_DOCS_ROOT set, its reference.txt is the local REST and recovery guide and llms.txt the fallback index.",
                "Production logout and recovery discard need interactive confirmation or --yes.",
                "Setup and recovery follow the origin's /llms/local-sync.txt with its exact saved --origin / --account, never an account guessed from a handle.",
                "Status reports a selected-versus-saved identity mismatch without refusing; mutating commands refuse origin mismatches and, for a principal with an ag_ account id, id mismatches.",
                "Registered agents use principal-bound roots selected with --profile on once, status, conflicts, recover or logout.",
                "Agent recoveries stay encrypted in the host-only store for 30 days; ordinary logout keeps them and `logout --profile <handle> --purge` deletes the binding and its recoveries."},
               {kEx + "sync login --json", kEx + "sync once --json", kEx + "sync status --json",
                kEx + "sync status --profile yourhandle.agent-name --json", kEx + "sync once --profile yourhandle.agent-name"},
               {"bus", "doctor"}});
  // The example pipes the value in, so the command line shows a variable name and not the secret,
  // and printf '%s' adds no newline to it. The percent sign needs no escaping in this table: the
  // formatters join strings and PrintHelpText writes raw bytes, so topic text is not used as a
  // format.
  t.push_back({"secrets",
               "Store computer-local secrets for agents and bots without putting values in shell history.",
               {"pellmor secrets add <name> --value-stdin [--home ~/.pellmor-io]"},
               {"During human-approved setup, for local credentials that must not be pasted into documents, comments, logs or messages."},
               {"Stored under ~/.pellmor-io/.secrets or PELLMOR_IO_HOME/.secrets with owner-only permissions.",
                "New values only through --value-stdin, never in arguments, examples or model-visible output.",
                "The retrieval subcommand prints the raw value and is for human terminals only; agents must not run it or open the file."},
               {"printf '%s' \"$EXAMPLE_TOKEN\" | pellmor secrets add EXAMPLE_TOKEN --value-stdin"},
               {"run", "ferlins"}});
  // Only the install form shows an origin, since it downloads the guidance; register-codex-home is
  // described as offline and takes none. The angle-bracket base in the notes is a placeholder
  // printed literally, unlike the origin in Usage, which comes from kProd.
  t.push_back({"skill",
               "Install reusable Pellmor usage guidance into your coding agent(s).",
               {"pellmor skill install [--base-url " + kProd + "]", "pellmor skill register-codex-home"},
               {"When a coding agent (Claude Code, Codex, Cursor, Gemini, OpenClaw) needs reusable workflow guidance; the native equivalent of fetching the origin's skill script with curl and running it, not an access or setup prerequisite."},
               {"Writes skills/pellmor/SKILL.md into each detected agent's skills directory.",
                "Without one, writes an ~/.agents/AGENTS.md fallback.",
                "The skill is downloaded guidance pointing to <base>/llms.txt, not code, and grants no tools, access, identity, credentials or permissions.",
                "`register-codex-home` is an offline inventory operation that records the validated CODEX_HOME for plugin-owned Codex skills."},
               {"pellmor skill install"},
               {"run", "docs"}});
  // Usage and Examples hold one line each but still need their braces, because both fields are
  // lists. The example leaves out the optional --base-url, whose value the notes tell the reader
  // to take from the setup text.
  t.push_back({"mcp",
               "Launch the Pellmor MCP server for an installed profile.",
               {kSel + "mcp run --profile <handle> [--base-url <url>]"},
               {"Connecting a local MCP-capable host to the service's tools."},
               {"Loads the profile selected with --profile and hands its authentication privately to the MCP child process, never printing it.",
                "Use the exact saved root --origin and --account with the leaf --base-url given by /llms/setup/mcp.txt, leave out --home, and never run a bare --profile command."},
               {kEx + "mcp run --profile yourhandle.agent-name"},
               {"doctor", "run"}});
  // The aliases bot and bots lead here. Each of the seven Usage lines covers one subcommand with
  // its own flags, so a new subcommand means a new line, not a longer "|" group. The notes point
  // to the command's own --help for the full flag list, so this text need not repeat each one.
  t.push_back({"ferlins",
               "Install and inspect Ferlins bot local runtime state.",
               {"pellmor ferlins setup --bot <owner.slug|slug> [--owner handle] [--home ~/.pellmor-io] [--ferlins-home ~/ferlins]",
                "pellmor ferlins register --handle <owner.slug> --bot-slug <slug> --bot-agent-id <id> --owner-agent-id <id> --agent-instructions <text> [--secret-stdin] [--home ~/.pellmor-io] [--ferlins-home ~/ferlins]",
                "pellmor ferlins team-setup --workspace-id <fw_id> --code <setupCodeId> [--token-stdin] [--runtime claude|codex] [--home ~/.pellmor-io] [--ferlins-home ~/ferlins]",
                "pellmor ferlins team-resync [--home ~/.pellmor-io] [--ferlins-home ~/ferlins]",
                "pellmor ferlins session reset --log-path <path> [--home ~/.pellmor-io]",
                "pellmor ferlins logs --bot <name-or-handle> [--run flr_...|--message msg_...] [--home ~/.pellmor-io] [--claude-home ~/.claude] [--codex-home ~/.codex]",
                "pellmor ferlins status [--bot <name-or-handle>] [--home ~/.pellmor-io] [--ferlins-home ~/ferlins]"},
               {"Ferlins bots that need a profile and runtime wiring."},
               {"`setup` writes local bot and profile state; `logs` maps local run history to Claude and Codex JSONL transcripts; `status` reports what is configured and what needs attention.",
                "`register` records a bot from the ids the service gave it, `team-setup` installs an agent team from a setup code, `team-resync` refreshes an installed team, and `session reset` runs only inside a managed Ferlins session; `pellmor ferlins --help` lists every flag."},
               {"pellmor ferlins setup --bot yourhandle.helper",
                "pellmor ferlins logs --bot helper --run flr_0123456789abcdef0123456789abcdef",
                "pellmor ferlins status --bot helper"},
               {"sync", "run", "secrets"}});
  // The empty braces hold the place of Examples. Without them the related names would move into
  // that field and be printed as sample commands, with no Related line at the end. An empty list
  // leaves no heading behind in either format.
  t.push_back({"sessions",
               "Manage daemon-tracked bot sessions and nudge them with local message ids.",
               {"pellmor sessions start|status|stop [bot] [--home ~/.pellmor-io]",
                "pellmor sessions nudge [bot] <message-id> [--home ~/.pellmor-io]"},
               {"Managed bot session lifecycle."},
               {"`nudge` delivers a specific local message id into the selected managed session."},
               {},
               {"run", "messages", "ferlins"}});
  // The status, list and stop forms act on a profile's runs, while the slot forms leave out
  // --profile because they concern the selected account. The examples are empty, so the output
  // goes from Notes straight to Related.
  t.push_back({"runtime",
               "Inspect transient runs or manage the selected account's CLI runtime slot.",
               {kSel + "runtime status|list --profile <handle>", kSel + "runtime stop --profile <handle> <run-id>",
                kSel + "runtime slot enable|update|status|disable"},
               {"A runtime launched through `pellmor run` whose state is needed or that must be stopped."},
               {"Runtime slot management always runs on the stable launcher; `pellmor version` reports the launcher's version and `runtime slot status` the selected account's runtime version."},
               {},
               {"run", "sessions"}});
  // A single related name still goes in braces and prints without a separator. The examples are
  // empty here as well.
  t.push_back({"plugin",
               "Check and repair host plugin installation state.",
               {"pellmor plugin doctor [--claude-home ~/.claude] [--fix]"},
               {"Claude Code plugin cache or installation problems."},
               {"Limited to host plugin state; `doctor` is the broader check."},
               {},
               {"doctor"}});
  // The package name in Usage is literal text, so a renamed package has to be changed here by
  // hand. The empty braces again keep Related in the last position.
  t.push_back({"upgrade",
               "Upgrade the npm CLI package and refresh the local daemon install.",
               {"pellmor upgrade [--home ~/.pellmor-io] [--ferlins-home ~/ferlins] [--package @pellmor-io/cli@latest] [--skip-daemon] [--dry-run]"},
               {"The installed CLI is stale or setup guidance asks for the latest package."},
               {"PELLMOR_IO_CLI_PACKAGE or --package pins a staging or custom package.",
                "A successful upgrade returns `pellmor skill install` as a next action, so Codex installations get current $listen discovery without foreign skills being overwritten."},
               {},
               {"doctor", "bus"}});
  // The notes put the dry run first because the command removes local state. The skip and keep
  // flags are separate brackets, not a "|" group, since they can be combined.
  t.push_back({"uninstall",
               "Remove local Pellmor CLI state, plugins, daemon service, Docker-mode agent containers, and optionally sync projections.",
               {"pellmor uninstall [--home ~/.pellmor-io] [--ferlins-home ~/ferlins] [--yes] [--dry-run] [--skip-cli] [--skip-plugins] [--skip-docker] [--remove-image] [--keep-sync-root]"},
               {"When the owner wants this computer's local installation removed."},
               {"Prefer --dry-run first.",
                "After a Docker-option install it also removes the pellmor-agent containers and their named volumes (daemon pairing and agent credentials); --skip-docker leaves them and --remove-image also drops the pulled image."},
               {},
               {"doctor", "bus", "sync"}});
  return t;
}

// Maps each name to its topic. The function-local static is filled on the first call, once even
// with several threads, and the reference stays valid until the process shuts down.
const std::map<std::string, CliHelpTopic>& topics() {
  static const std::map<std::string, CliHelpTopic> table = [] {
    std::map<std::string, CliHelpTopic> m;
    // emplace keeps the first entry of a name, so a second topic with the same name would be
    // dropped without an error.
    for (auto& t : buildTopics()) m.emplace(t.Name, t);
    return m;
  }();
  return table;
}

// Other words a user may type for a topic. Keys must be lower case and a single word, because
// requests are reduced to that form before the search. Values must be real topic names: the table
// is consulted once, so an alias that points to another alias finds nothing. It is also consulted
// before the topics, so a key equal to a topic name would hide that topic.
const std::map<std::string, std::string>& aliases() {
  static const std::map<std::string, std::string> table = {
      {"daemon", "bus"},       {"message", "messages"}, {"notification", "messages"},
      {"notifications", "messages"}, {"secret", "secrets"}, {"bot", "ferlins"},
      {"bots", "ferlins"},     {"doc", "docs"},         {"help", "docs"},
  };
  return table;
}

// Appends one section to out, each line indented by two spaces and a blank line at the end. An
// empty list adds nothing, not even the heading, so callers can pass each field unchecked.
void writeTextSection(std::string& out, std::string_view title, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  out += title;
  out += ":\n";
  for (const auto& l : lines) out += "  " + l + "\n";
  out += "\n";
}

// The Markdown counterpart, with a bold title and bullets. With code set, each line is wrapped in
// backquotes, so Usage and Examples entries must not contain backquotes themselves; entries for
// when to use and notes are passed without it and carry their own.
void writeMarkdownSection(std::string& out, std::string_view title, const std::vector<std::string>& lines, bool code) {
  if (lines.empty()) return;
  out += "**" + std::string(title) + "**\n\n";
  for (const auto& l : lines) out += code ? "- `" + l + "`\n" : "- " + l + "\n";
  out += "\n";
}

// Returns a copy that owns its characters, so a string can be assigned its own trimmed form, as
// CanonicalHelpTopic does with s.
std::string trimAll(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

// The reading order, kept apart from the topic map because the map sorts by name: there activity
// would come first and uninstall before upgrade. Names must match the topics exactly, and nothing
// here checks that the two agree.
const std::vector<std::string>& CliHelpTopicOrder() {
  static const std::vector<std::string> order = {"auth",   "docs",     "run",     "messages", "listen",
                                                 "activity", "bus",    "status",  "doctor",   "diagnose",
                                                 "sync",   "secrets",  "skill",   "mcp",      "ferlins",
                                                 "sessions", "runtime", "plugin", "upgrade",  "uninstall"};
  return order;
}

// Reduces a request to the one lower-case word the tables are keyed by. " Pellmor Bus run " is
// trimmed and lowered to "pellmor bus run", loses its prefix to give "bus run", and ends as "bus".
// Aliases are not resolved here: "daemon" comes back as "daemon". The single word "pellmor" has no
// separator after it, so it is kept and names no topic.
std::string CanonicalHelpTopic(std::string_view requested) {
  std::string s = base::ToLowerASCII(base::TrimSpace(requested));
  if (s.size() >= 8 && s.starts_with("pellmor ")) s.erase(0, 8);
  // Tested on what the previous step left, so both the spaced and the hyphenated prefix can be
  // removed from one request: "pellmor pellmor-bus" becomes "bus".
  if (s.size() >= 8 && s.starts_with("pellmor-")) s.erase(0, 8);
  // Removing the prefix can leave spaces in front, as in "pellmor   bus". They must go before the
  // next test, or they would count as a gap between words.
  s = trimAll(s);
  if (s.find(' ') != std::string::npos) {
    s = s.substr(0, base::FirstFieldLength(s));
  }
  return s;
}

// Returns a copy of the topic, or none when the word is unknown or empty. "Notifications" is
// lowered, turned into "messages" by the alias table and then found among the topics.
std::optional<CliHelpTopic> LookupHelpTopic(std::string_view requested) {
  std::string name = CanonicalHelpTopic(requested);
  if (auto a = aliases().find(name); a != aliases().end()) name = a->second;
  auto it = topics().find(name);
  if (it == topics().end()) return std::nullopt;
  return it->second;
}

// Lays a topic out for the terminal: command and summary, the sections in fixed order, then the
// related names on one line. Each part adds its own blank line, and the trim at the end removes
// the last one, so the result has no final newline.
std::string FormatHelpTopic(const CliHelpTopic& topic) {
  std::string out = "pellmor " + topic.Name + "\n\n" + topic.Summary + "\n\n";
  writeTextSection(out, "Usage", topic.Usage);
  writeTextSection(out, "Use when", topic.When);
  writeTextSection(out, "Notes", topic.Notes);
  writeTextSection(out, "Examples", topic.Examples);
  if (!topic.Related.empty()) {
    out += "Related: ";
    // The separator goes before each name except the first, so two names give "Related: run,
    // messages" with nothing left over at the end.
    for (size_t i = 0; i < topic.Related.size(); ++i) out += (i ? ", " : "") + topic.Related[i];
    out += "\n";
  }
  return trimAll(out);
}

// Lays the same fields out as Markdown under a third-level heading. The result is not trimmed,
// unlike the terminal form: it ends in one newline after Related, or in a blank line when that
// list is empty. Code that joins several topics has to allow for this.
std::string FormatMarkdownTopic(const CliHelpTopic& topic) {
  std::string out = "### pellmor " + topic.Name + "\n\n" + topic.Summary + "\n\n";
  writeMarkdownSection(out, "Usage", topic.Usage, true);
  writeMarkdownSection(out, "Use when", topic.When, false);
  writeMarkdownSection(out, "Notes", topic.Notes, false);
  writeMarkdownSection(out, "Examples", topic.Examples, true);
  if (!topic.Related.empty()) {
    out += "Related: ";
    // The separator also opens the next code span, so the two names run and docs give "Related:
    // `run`, `docs`" before the final dot is added.
    for (size_t i = 0; i < topic.Related.size(); ++i) out += (i ? ", `" : "`") + topic.Related[i] + "`";
    out += ".\n";
  }
  return out;
}

// Matches when the help word is the sole argument. With {"run", "--help"} the answer is false,
// because that request concerns the subcommand and not the group.
bool IsGroupHelpRequest(const std::vector<std::string>& args) {
  return args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help");
}

// Writes the text with exactly one newline added when it lacks one, so trimmed terminal help and
// texts that already end in a newline both work. Empty text prints a blank line.
base::Error PrintHelpText(std::string_view text) {
  std::string out(text);
  if (out.empty() || out.back() != '\n') out += '\n';
  // Standard output is buffered, so a full disk may show only at the flush; checking the write
  // alone would report success. A short write skips the flush, which leaves errno as the failed
  // write set it.
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    return base::Error::FromErrno("write standard output", errno);
  }
  return {};
}

// Lets a command group answer a help request before it looks for a subcommand. The result says
// whether the request was taken, not whether printing worked; that is in *err, which is assigned
// only when the result is true. err must therefore point to an object whenever args may be a help
// request.
bool PrintedGroupHelp(const std::vector<std::string>& args, std::string_view topic, base::Error* err) {
  if (!IsGroupHelpRequest(args)) return false;
  // The name goes through the usual lookup, so a group may pass an alias. An unknown name falls
  // back to the general usage text, and the user still gets an answer.
  auto found = LookupHelpTopic(topic);
  *err = PrintHelpText(found ? FormatHelpTopic(*found) : CliUsage());
  // True even when printing failed, so that the caller stops here and reports *err instead of
  // treating the help word as a subcommand.
  return true;
}

}  // namespace pellmor::cmd
