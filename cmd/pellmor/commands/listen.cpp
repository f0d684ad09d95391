/*
 * Routes the `pellmor listen` forms: RunListen reads the first argument and passes the rest to the
 * handle table, a claim or release, the codex form, or a launch for a handle. The table and claim
 * forms run in the same order: parse flags, resolve paths from --home, get socket auth for those
 * paths, then make one socket call under kListenSocketTimeout. Usage errors therefore return
 * before paths are resolved or the socket is called. No state is kept here between calls.
 */
#include "cmd/pellmor/commands/listen.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/commands/listen_codex.h"
#include "cmd/pellmor/listen/launch.h"
#include "cmd/pellmor/shell/env.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/help_topics.h"
#include "cmd/pellmor/shell/output.h"
#include "cmd/pellmor/shell/socket_call.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/json_string_member.h"
#include "internal/base/text.h"
#include "internal/base/visible_text.h"
#include "internal/pellmorbus/home/patterns.h"

namespace pellmor::cmd {

using nlohmann::json;

namespace {

bool isHandle(std::string_view s) { return pellmorbus::BusPatterns().profileHandlePattern.FullMatch(s); }

// A help request met while parsing flags becomes exit code 1 with an empty message; other parse
// errors pass through unchanged.
base::Error flagError(const base::Error& err) {
  if (base::Is(err, base::ErrHelp)) return NewCliExitError(1, "");
  return err;
}

// ---- the forms ----

base::Error runListenHandles(const Args& args) {
  base::FlagSet fs("pellmor listen handles");
  std::string* home = fs.String("home", "", "Pellmor home directory");
  bool* asJSON = fs.Bool("json", false, "print JSON");
  if (base::Error err = fs.Parse(args)) return flagError(err);
  if (fs.NArg() > 0) return base::Errorf("listen handles does not accept positional arguments");
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*home));
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketAuth auth, ListenAuth("", paths));
  // The JSON form returns here, so the sorting, the empty-list text and the VisibleLines step
  // below apply to the table only.
  if (*asJSON) return CallSocketAndPrint("listen.handles", auth, json::object(), kListenSocketTimeout, paths);
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketResponse resp,
                        CallSocket("listen.handles", auth, json::object(), kListenSocketTimeout, paths));
  // A reply can arrive and still be a refusal, so this comes before the result is read.
  if (!resp.OK) return PrintListenRefusal(resp);
  BASE_ASSIGN_OR_RETURN(json result, pellmorbus::ResultJSON(resp));
  // The handles and names are the service's.
  std::string table = base::VisibleLines(FormatListenHandlesTable(result));
  // Output is buffered, so without the flush a full disk could go unnoticed and the command would
  // report success.
  if (std::fwrite(table.data(), 1, table.size(), stdout) != table.size() || std::fflush(stdout) != 0) {
    return base::Error::FromErrno("write standard output", errno);
  }
  return base::Error();
}

// Serves both claim and release: op is the socket method, while verb fills the messages and
// switches on the claim-only check below.
base::Error runListenClaimOp(std::string_view op, std::string_view verb, const Args& args) {
  base::FlagSet fs(base::Sprintf("pellmor listen %s", verb));
  std::string* home = fs.String("home", "", "Pellmor home directory");
  std::string* profile = fs.String("profile", "", "handle to " + std::string(verb));
  std::string* session = fs.String("session", "", "opaque listening-session id recorded as claimed_by");
  bool* force = fs.Bool("force", false, "release even when held by another session (recovery/cleanup); release only");
  if (base::Error err = ParseInterspersedFlags(fs, args)) return flagError(err);

  std::string handle = *profile;
  // The handle comes from one place only: `claim --profile acme.alpha acme.beta` has one
  // positional where none is allowed and is refused. An empty --profile counts as not given.
  size_t maxPositionals = handle.empty() ? 1 : 0;
  if (fs.NArg() > maxPositionals) return base::Errorf("listen %s accepts at most one positional handle", verb);
  if (handle.empty() && fs.NArg() == 1) handle = fs.Arg(0);
  if (handle.empty()) return base::Errorf("listen %s requires --profile <handle>", verb);
  if (!isHandle(handle)) return base::Errorf("invalid profile");
  // Any non-empty value blocks a claim; release skips this check and still works inside a managed
  // run.
  if (verb == "claim" && !Getenv("PELLMOR_IO_RUNTIME_RUN").empty()) {
    return base::Errorf(
        "pellmor listen claim is for a bare `claude` session; inside `pellmor run` the daemon already delivers "
        "\u2014 use the managed session, or detach first");
  }
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(*home));
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketAuth auth, ListenAuth(handle, paths));
  json params = {{"profile", handle}};
  // Unset options are left out of the request, not sent as an empty string or false.
  if (!session->empty()) params["session"] = *session;
  if (*force) params["force"] = true;
  return CallSocketAndPrint(op, auth, params, kListenSocketTimeout, paths);
}

}  // namespace

// Members of the wrong type are treated as absent, so an odd reply still gives a table. The text
// is returned unescaped; the caller must make it visible before printing.
std::string FormatListenHandlesTable(const json& result) {
  struct row {
    std::string handle, kind, claim;
  };
  std::vector<row> rows;
  if (result.is_object()) {
    auto it = result.find("handles");
    if (it != result.end() && it->is_array()) {
      for (const auto& h : *it) {
        if (!h.is_object()) continue;
        row r;
        if (auto v = h.find("handle"); v != h.end() && v->is_string()) r.handle = v->get<std::string>();
        auto managed = h.find("managed");
        r.kind = managed != h.end() && managed->is_boolean() && managed->get<bool>() ? "managed" : "free";
        auto claimed = h.find("claimed");
        if (claimed != h.end() && claimed->is_boolean() && claimed->get<bool>()) {
          std::string holder = base::JSONStringMember(h, "claimed_by");
          r.claim = holder.empty() ? "claimed" : "claimed by " + holder;
        }
        rows.push_back(std::move(r));
      }
    }
  }
  if (rows.empty()) return "No configured handles.\n";
  std::sort(rows.begin(), rows.end(), [](const row& a, const row& b) { return a.handle < b.handle; });
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.handle.size());
  std::string out;
  for (const auto& r : rows) {
    // Width is the longest handle, so the subtraction cannot wrap below zero. With acme.alpha (10)
    // and acme.beta (9), the second gets one space of padding; "free" gets three to match the 7 of
    // "managed", trimmed again below when no claim follows.
    std::string line = r.handle + std::string(width - r.handle.size(), ' ') + "  " + r.kind +
                       std::string(r.kind.size() < 7 ? 7 - r.kind.size() : 0, ' ');
    if (!r.claim.empty()) line += "  " + r.claim;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    out += line + "\n";
  }
  return out;
}

// Subcommand words are matched before handles, so a handle spelled like one of them would not
// reach the launch.
base::Error RunListen(const Args& args) {
  if (args.empty()) return base::Errorf("pellmor listen requires a handle or one of: handles, claim, release, codex");
  const std::string& first = args[0];
  Args rest(args.begin() + 1, args.end());
  if (first == "--help" || first == "-h") return PrintHelpText(FormatHelpTopic(*LookupHelpTopic("listen")));
  if (first == "claim") return runListenClaimOp("listen.claim", "claim", rest);
  if (first == "release") return runListenClaimOp("listen.release", "release", rest);
  if (first == "handles") return runListenHandles(rest);
  if (first == "codex") return RunListenCodex(rest);
  if (first.starts_with("-")) return base::Errorf("pellmor listen: unknown flag or subcommand %q", first);
  if (isHandle(first)) {
    // Claude's own help goes after "--"; a help request before it is ours.
    for (const std::string& a : rest) {
      // In `listen acme.alpha -- --help` the scan stops here, and --help goes on to the launch.
      if (a == "--") break;
      if (a == "--help" || a == "-h") return PrintHelpText(FormatHelpTopic(*LookupHelpTopic("listen")));
    }
    // Only a leading "--" is dropped; one after other arguments is passed on in place.
    if (!rest.empty() && rest[0] == "--") rest.erase(rest.begin());
    return RunListenLaunch(first, rest);
  }
  return base::Errorf("pellmor listen: %q is not a valid handle", first);
}

}  // namespace pellmor::cmd
