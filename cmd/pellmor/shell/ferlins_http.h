// The JSON calls of agent-team setup and of a team runner: one POST of a JSON
// body to the service, a list of statuses the caller expects, and every other
// answer turned into a FerlinsHTTPError that carries the service's own
// message, its error code and the status.
//
//   nlohmann::json reply;
//   base::Error err = PostFerlinsJSONAccept(ctx, client, base + "/auth/ferlins/local-setup/complete",
//                                           body, &reply, {200});
//   if (const auto* httpErr = base::As<FerlinsHTTPError>(err)) ... httpErr->StatusCode ...
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"

namespace pellmor::cmd {

// How much of an unexpected answer's body is read for its error.
inline constexpr size_t kFerlinsErrorBodyBytes = 4096;

// An answer with a status the caller did not accept.
struct FerlinsHTTPError {
  int StatusCode = 0;
  std::string Message;    // the body's "error"
  std::string Code;       // the body's "code"
  std::string CreateURL;  // the body's "create_url"
  std::string Raw;        // the body (at most 4,096 bytes) when it held no usable error object

  // "Ferlins setup request failed: ..." with the message, code and status.
  std::string Error() const;
};

// The error value that carries it (base::As<FerlinsHTTPError> finds it).
base::Error FerlinsHTTPErrorValue(FerlinsHTTPError e);

// The FerlinsHTTPError of one unaccepted answer: its status and (up to
// kFerlinsErrorBodyBytes of) its body.
FerlinsHTTPError FerlinsHTTPErrorFromAnswer(int status, std::string_view body);

// POSTs body as JSON (Content-Type and X-Pellmor-CLI-Version set, no
// Authorization) to url. An accepted status decodes the answer into reply
// when one is given; any other status, a redirect included (the client never
// follows one), is a FerlinsHTTPError. Transport and decoding errors come
// back unchanged.
base::Error PostFerlinsJSONAccept(const base::Context& ctx, base::HTTPClient& client, std::string_view url,
                                  const nlohmann::json& body, nlohmann::json* reply,
                                  const std::vector<int>& accepted);

}  // namespace pellmor::cmd
