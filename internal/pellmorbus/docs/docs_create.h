// `pellmor docs create`: one Markdown text becomes a new document on the
// service, posted as a registered agent profile (its secret the bearer, its
// origin checked against the selected account and that account's pairing)
// or anonymously. Nothing local is written. The identity and request pieces
// are shared with `docs import`.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/protocol/profiles_types.h"

namespace pellmorbus {

inline constexpr size_t kDocsResponseMaxBytes = 1048576;

struct docsCreateOptions {
  std::string Home;
  std::string Profile;  // without a leading "@"
  std::string BaseURL;
  bool Anonymous = false;
  bool JSON = false;
  std::string File;  // "-": standard input
};

struct docsLibraryRepair {
  std::string RepairID;
  std::string State;
};

// The body of a successful create; unknown keys ignored, absent ones empty.
struct docsCreateResponse {
  std::string ID;
  std::string Title;
  std::string AccessToken;
  std::string APIURL;
  std::string ShareURL;
  bool IdentifyRequired = false;
  std::string IdentifyURL;
  std::optional<docsLibraryRepair> LibraryRepair;
};

struct docsIdentity {
  std::string BaseURL;
  std::string Token;   // empty when anonymous
  std::string Handle;  // empty when anonymous
};

// How the command finds the home's layout (the --home value resolved by the
// command shell); called only when a profile is named, or, for `docs import`,
// to list the profiles it could name.
using DocsPathsResolver = std::function<base::Result<Paths>(std::string_view home)>;

base::Result<docsCreateOptions> parseDocsCreateArgs(const std::vector<std::string>& args);

// Reads the Markdown, resolves the identity, posts, and prints.
base::Error docsCreateCommand(const base::Context& ctx, const DocsPathsResolver& resolvePaths,
                              const docsCreateOptions& options, std::istream& in, std::ostream& out);

// The file's text (or standard input's for "-"), refused when blank.
base::Result<std::string> readDocsCreateMarkdown(std::string_view file, std::istream& in);

// Whether a command may post without an identity: `docs create` offers
// --anonymous (given or not); `docs import` has no such flag, so none of its
// refusals may suggest one.
enum class docsAnonymity { kOffered, kChosen, kUnsupported };

base::Result<docsIdentity> resolveDocsCreateIdentity(const DocsPathsResolver& resolvePaths, std::string_view home,
                                                     std::string_view profile, std::string_view baseURL,
                                                     docsAnonymity anonymity);
base::Result<std::string> docsCreateProfileBaseURL(std::string_view baseURLFlag, const AgentProfile& profile,
                                                   docsAnonymity anonymity);
// The profile's normalized origin, after the checks against the selected
// account and its pairing credential.
base::Result<std::string> docsCreateProfileTarget(std::string_view baseURLFlag, const Paths& paths,
                                                  const AgentProfile& profile, docsAnonymity anonymity);

struct docsCreatePosted {
  std::string Body;  // as received
  docsCreateResponse Response;
};
base::Result<docsCreatePosted> postDocsCreate(const base::Context& ctx, std::string_view baseURL,
                                              std::string_view token, std::string_view markdown);

void printDocsCreateResult(std::ostream& out, std::string_view baseURL, std::string_view handle,
                           const docsCreateResponse& resp);

// Parses a create answer's body.
base::Result<docsCreateResponse> parseDocsCreateResponse(std::string_view body);

}  // namespace pellmorbus
