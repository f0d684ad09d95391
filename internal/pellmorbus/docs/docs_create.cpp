/*
 * Turns one Markdown text into one POST to `/docs` and prints the answer. Control runs from parsed
 * flags to the text, then to an identity (base URL, bearer token, handle), then to the request and
 * the output. The local checks run before the request, so a refused flag, blank text or mismatched
 * account creates nothing on the server. The identity step compares the profile with the selected
 * account and its pairing credential. No state is kept between calls, and the identity resolver
 * and response parser are also called by the folder import.
 */
#include "internal/pellmorbus/docs/docs_create.h"

#include <istream>
#include <iterator>
#include <ostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/base/flags.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/user_named_file.h"
#include "internal/base/json_string_member.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/docs/flag_parse.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/pairing/matching.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/version.h"

namespace pellmorbus {
namespace {

constexpr std::chrono::seconds kDocsCreateTimeout{60};

constexpr std::string_view kDocsCreateUsage =
    "usage: pellmor docs create <file.md> (--profile <handle> | --anonymous) [--json]";
constexpr std::string_view kDocsCreateNeedsIdentity =
    "pellmor docs create requires an explicit identity: pass --profile <handle> for a human-selected durable "
    "profile or --anonymous for intentional anonymity";

// Without --profile and without anonymity to fall back on: the handles that
// could be passed, or where one comes from.
base::Error docsProfileChoices(const AgentProfilesLoad& load) {
  // The map can hold one profile under several keys. An entry whose key differs from its own
  // Handle is an alias, so a profile is offered under its real handle and not once more per alias.
  // Profiles without a secret are left out because they could not supply a bearer token.
  std::string handles;
  for (const auto& [handle, p] : load.Profiles) {
    if (handle != p.Handle || p.AgentSecret.empty()) continue;  // an alias, or no agent secret
    handles += (handles.empty() ? "" : ", ") + handle;
  }
  if (handles.empty()) {
    return base::Error::New(
        "this home has no agent profile yet; connect a bot with `pellmor ferlins setup --bot <owner>.<bot>`, then "
        "pass its handle");
  }
  return base::Errorf("pass one of this home's agent profiles: %s", handles);
}

std::string docsDropOneSlash(std::string_view s) {
  std::string out(s);
  if (out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace

// Checks the arguments without touching the home directory or the network. The pointers returned
// by the flag set are filled in by parseDocsCommandFlags, so their values are copied out after
// that call. Exactly one positional argument must remain, and either a profile or --anonymous must
// be given, but not both.
base::Result<docsCreateOptions> parseDocsCreateArgs(const std::vector<std::string>& args) {
  std::ostringstream discard;
  base::FlagSet fs("pellmor docs create", &discard);
  docsCreateOptions o;
  std::string* home = fs.String("home", "", "Pellmor home directory");
  std::string* profile = fs.String("profile", "", "registered agent profile handle to create as");
  std::string* baseURL =
      fs.String("base-url", "", "Pellmor API base URL; with a profile it must match the profile's base_url");
  bool* anonymous = fs.Bool("anonymous", false, "create anonymously even when agent profiles exist");
  bool* json = fs.Bool("json", false, "print the raw create response as JSON");
  BASE_RETURN_IF_ERROR(parseDocsCommandFlags(fs, args, true));
  if (fs.NArg() != 1) return std::unexpected(base::Error::New(std::string(kDocsCreateUsage)));
  o.Home = *home;
  o.Profile = *profile;
  // One leading "@" goes before the pattern check, so "@bob" and "bob" name the same profile. A
  // bare "@" becomes empty and then counts as no profile at all.
  if (o.Profile.starts_with('@')) o.Profile.erase(0, 1);
  o.BaseURL = *baseURL;
  o.Anonymous = *anonymous;
  o.JSON = *json;
  o.File = fs.Arg(0);
  if (!o.Profile.empty() && !BusPatterns().profileHandlePattern.FullMatch(o.Profile)) {
    return std::unexpected(base::Error::New("invalid profile"));
  }
  if (!o.Profile.empty() && o.Anonymous) {
    return std::unexpected(base::Error::New("--profile and --anonymous cannot be combined"));
  }
  if (o.Profile.empty() && !o.Anonymous) return std::unexpected(base::Error::New(std::string(kDocsCreateNeedsIdentity)));
  return o;
}

// Blankness is judged on a trimmed view, but the text is returned as read, with its leading and
// trailing whitespace. Text made up of spaces and newlines is refused here, before an identity is
// resolved.
base::Result<std::string> readDocsCreateMarkdown(std::string_view file, std::istream& in) {
  std::string text;
  if (file == "-") {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Reaching the end of input sets eof and not bad, so this catches real read errors and lets a
    // normal end through.
    if (in.bad()) return std::unexpected(base::Errorf("read stdin: %w", base::Error::New("input error")));
  } else {
    BASE_ASSIGN_OR_RETURN(text, base::ReadUserNamedFile(std::string(file)));
  }
  if (base::TrimSpace(text).empty()) {
    return std::unexpected(
        base::Errorf("%s is empty; POST /docs requires non-empty markdown", file == "-" ? std::string_view("stdin") : file));
  }
  return text;
}

base::Result<std::string> docsCreateProfileBaseURL(std::string_view baseURLFlag, const AgentProfile& profile,
                                                   docsAnonymity anonymity) {
  if (baseURLFlag.empty()) return profile.BaseURL;
  if (docsDropOneSlash(baseURLFlag) != profile.BaseURL) {
    return std::unexpected(base::Errorf("--base-url must match profile %q base_url %s; %s", profile.Handle,
                                        profile.BaseURL,
                                        anonymity == docsAnonymity::kUnsupported
                                            ? "leave --base-url out, or pass a profile of that host"
                                            : "use --anonymous to target another host"));
  }
  return profile.BaseURL;
}

// Decides where the profile's secret may be sent. The target must agree with the paired credential
// if there is one, with the selected account's origin, and with the account that owns the handle.
// An empty value on either side skips that comparison, so a home with no account details and no
// pairing is held to the base URL check alone.
base::Result<std::string> docsCreateProfileTarget(std::string_view baseURLFlag, const Paths& paths,
                                                  const AgentProfile& profile, docsAnonymity anonymity) {
  BASE_ASSIGN_OR_RETURN(std::string baseURL, docsCreateProfileBaseURL(baseURLFlag, profile, anonymity));
  auto origin = NormalizeOrigin(baseURL);
  if (!origin) return std::unexpected(base::Errorf("profile %q has invalid base_url: %w", profile.Handle, origin.error()));
  if (origin->empty()) {
    return std::unexpected(
        base::Errorf("profile %q has invalid base_url: %w", profile.Handle, base::Error::New("origin is empty")));
  }
  const Principal& account = paths.Principal;
  // True when the account has a name or an Account value. Without either, and without a credential
  // below, the account's Origin is not compared with the target.
  bool selection = !base::TrimSpace(account.Name).empty() || !base::TrimSpace(account.Account).empty();
  std::string expectedOwner(base::TrimSpace(account.Account));
  // A value starting with "ag_", in any letter case, is not compared with the owner scope taken
  // from the handle. The expected owner then stays empty unless the credential supplies one.
  if (base::HasPrefix(base::ToLowerASCII(expectedOwner), "ag_")) expectedOwner.clear();
  // The result has two layers: a failed load stops the command, while a successful load with no
  // credential skips the pairing checks below.
  auto auth = LoadDaemonAuthForOrigin(*origin, paths);
  if (!auth) return std::unexpected(base::Errorf("cannot verify selected account credentials: %w", auth.error()));
  if (*auth) {
    const DaemonAuth& cred = **auth;
    if (!cred.BaseURL.empty() && !sameBusPairBaseURL(cred.BaseURL, *origin)) {
      return std::unexpected(
          base::Errorf("profile %q targets %s, but paired credentials target %s; select the matching account",
                       profile.Handle, *origin, cred.BaseURL));
    }
    if (!daemonAuthMatchesSavedAccount(account.Account, cred)) {
      return std::unexpected(base::Errorf("profile %q does not match the selected account credentials", profile.Handle));
    }
    std::string owner(base::TrimSpace(cred.OwnerHandle));
    // The owner named by the credential replaces the one from the saved account, and the presence
    // of a credential counts as a selection for the origin check that follows.
    if (!owner.empty()) expectedOwner = owner;
    selection = true;
  }
  if (selection && !account.Origin.empty() && !sameBusPairBaseURL(account.Origin, *origin)) {
    return std::unexpected(base::Errorf("profile %q targets %s, but the selected account targets %s", profile.Handle,
                                        *origin, account.Origin));
  }
  std::string scope = importOwnerScope(profile.Handle);
  // Owners are compared without regard to ASCII case, so "Bob" and "bob" match. If either side is
  // empty there is nothing to compare and the profile passes.
  if (!expectedOwner.empty() && !scope.empty() && base::ToLowerASCII(expectedOwner) != base::ToLowerASCII(scope)) {
    return std::unexpected(base::Errorf("profile %q belongs to account %s, but account %s is selected", profile.Handle,
                                        scope, expectedOwner));
  }
  return *origin;
}

// The anonymous branch returns before resolvePaths is called, so it needs no usable home and
// yields an empty token and handle. An empty profile is refused in the other modes: kOffered gets
// the message that mentions --anonymous, and kUnsupported goes on to load the home so that the
// error can list handles.
base::Result<docsIdentity> resolveDocsCreateIdentity(const DocsPathsResolver& resolvePaths, std::string_view home,
                                                     std::string_view profile, std::string_view baseURL,
                                                     docsAnonymity anonymity) {
  const bool anonymous = anonymity == docsAnonymity::kChosen;
  if (!profile.empty() && anonymous) {
    return std::unexpected(base::Error::New("--profile and --anonymous cannot be combined"));
  }
  if (anonymous) {
    std::string url = baseURL.empty() ? DefaultBaseURL() : docsDropOneSlash(baseURL);
    return docsIdentity{.BaseURL = std::move(url)};
  }
  if (profile.empty() && anonymity != docsAnonymity::kUnsupported) {
    return std::unexpected(base::Error::New(std::string(kDocsCreateNeedsIdentity)));
  }
  BASE_ASSIGN_OR_RETURN(Paths paths, resolvePaths(home));
  AgentProfilesLoad load = LoadAgentProfilesWithAliases(base::Background(), "", paths);
  if (profile.empty()) return std::unexpected(docsProfileChoices(load));
  auto it = load.Profiles.find(std::string(profile));
  if (it == load.Profiles.end()) {
    return std::unexpected(base::Errorf("agent profile %q was not found under %s%s", profile,
                                        base::filepath::Join(paths.Home, kAgentProfilesDirName),
                                        profileErrorSuffix(load.Errors, profile, paths)));
  }
  const AgentProfile& found = it->second;
  BASE_ASSIGN_OR_RETURN(std::string origin, docsCreateProfileTarget(baseURL, paths, found, anonymity));
  // Handle comes from the profile found and not from the argument, so a lookup through an alias
  // reports the profile's real handle.
  return docsIdentity{.BaseURL = std::move(origin), .Token = found.AgentSecret, .Handle = found.Handle};
}

// Checks the overall shape strictly and the optional parts loosely. A body that is not an object,
// or an identify_required that is neither boolean nor null, is an error. A library_repair of
// another type than object is dropped, which leaves LibraryRepair unset.
base::Result<docsCreateResponse> parseDocsCreateResponse(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(base::Errorf("response is not a JSON object"));
  const nlohmann::json& j = *parsed;
  docsCreateResponse r;
  r.ID = base::JSONStringMember(j, "id");
  r.Title = base::JSONStringMember(j, "title");
  r.AccessToken = base::JSONStringMember(j, "access_token");
  r.APIURL = base::JSONStringMember(j, "api_url");
  r.ShareURL = base::JSONStringMember(j, "share_url");
  if (auto it = j.find("identify_required"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected(base::Errorf("identify_required is not a boolean"));
    r.IdentifyRequired = it->get<bool>();
  }
  r.IdentifyURL = base::JSONStringMember(j, "identify_url");
  if (auto it = j.find("library_repair"); it != j.end() && it->is_object()) {
    r.LibraryRepair = docsLibraryRepair{.RepairID = base::JSONStringMember(*it, "repair_id"),
                                        .State = base::JSONStringMember(*it, "state")};
  }
  return r;
}

// Accepts 201 and 202 and reports other statuses together with the trimmed body. A body that
// cannot be parsed has its own error text, since the status has already said that the create
// succeeded. The Authorization header is left out when the token is empty.
base::Result<docsCreatePosted> postDocsCreate(const base::Context& ctx, std::string_view baseURL,
                                              std::string_view token, std::string_view markdown) {
  base::HTTPRequest req{.Method = "POST", .URL = docsDropOneSlash(baseURL) + "/docs"};
  req.Headers = {{"Content-Type", "application/json"}, {"X-Pellmor-CLI-Version", Version()}};
  if (!token.empty()) req.Headers.emplace_back("Authorization", "Bearer " + std::string(token));
  req.Body = base::JSONCompact(nlohmann::json{{"markdown", std::string(markdown)}});
  req.Timeout = kDocsCreateTimeout;
  req.MaxBodyBytes = kDocsResponseMaxBytes;
  BASE_ASSIGN_OR_RETURN(base::HTTPResponse resp, base::HTTPDo(ctx, req));
  if (resp.Status != 201 && resp.Status != 202) {
    return std::unexpected(base::Errorf("create failed: HTTP %d %s", resp.Status, base::TrimSpace(resp.Body)));
  }
  auto parsed = parseDocsCreateResponse(resp.Body);
  if (!parsed) return std::unexpected(base::Errorf("create succeeded but the response could not be parsed: %w", parsed.error()));
  // The parsed fields are strings of their own, so moving the raw body out afterwards does not
  // disturb them.
  return docsCreatePosted{.Body = std::move(resp.Body), .Response = std::move(*parsed)};
}

// Treats the URLs in the response as paths below baseURL and fills in defaults for missing ones.
// With an empty APIURL and ID "d1", the API line ends in "/docs/d1". The access token is printed
// for an anonymous create alone; with a handle it is withheld from this output.
void printDocsCreateResult(std::ostream& out, std::string_view baseURL, std::string_view handle,
                           const docsCreateResponse& resp) {
  std::string who = handle.empty() ? std::string("anonymously") : "as @" + std::string(handle);
  out << base::Sprintf("Created %q (%s) %s\n", resp.Title, resp.ID, who);
  if (!resp.ShareURL.empty()) out << "Share URL: " << baseURL << resp.ShareURL << "\n";
  out << "API URL:   " << baseURL << (resp.APIURL.empty() ? "/docs/" + resp.ID : resp.APIURL) << "\n";
  if (handle.empty() && !resp.AccessToken.empty()) {
    out << "Access token: " << resp.AccessToken << "\n";
  }
  if (resp.IdentifyRequired) {
    out << base::Sprintf(
        "Before editing, register a display name: POST %s%s with this token as the Bearer token (see "
        "%s/llms/reference.txt).\n",
        baseURL, resp.IdentifyURL.empty() ? std::string("/agents/identify") : resp.IdentifyURL, baseURL);
  }
}

// The text is read before the identity is resolved, so an empty file fails without loading
// profiles or credentials.
base::Error docsCreateCommand(const base::Context& ctx, const DocsPathsResolver& resolvePaths,
                              const docsCreateOptions& options, std::istream& in, std::ostream& out) {
  BASE_ASSIGN_OR_RETURN(std::string markdown, readDocsCreateMarkdown(options.File, in));
  BASE_ASSIGN_OR_RETURN(docsIdentity id, resolveDocsCreateIdentity(resolvePaths, options.Home, options.Profile,
                                                                   options.BaseURL,
                                                                   options.Anonymous ? docsAnonymity::kChosen
                                                                                     : docsAnonymity::kOffered));
  BASE_ASSIGN_OR_RETURN(docsCreatePosted posted, postDocsCreate(ctx, id.BaseURL, id.Token, markdown));
  if (options.JSON) {
    out << base::TrimSpace(posted.Body) << "\n";
  } else {
    printDocsCreateResult(out, id.BaseURL, id.Handle, posted.Response);
  }
  // Flushing first brings buffered write errors to light. An error here concerns the output alone:
  // by this point the document has been created.
  out.flush();
  if (!out) return base::Errorf("write output failed");
  return {};
}

}  // namespace pellmorbus
