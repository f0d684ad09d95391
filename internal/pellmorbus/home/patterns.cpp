/*
 * Builds the table of regular expressions that check identifiers, tokens and names, and uses part
 * of it to keep secrets out of shown text. Compile assembles the expressions from fixed text and
 * from prefixes passed through Literal, and BusPatterns holds the single finished table.
 * containsSecretValue runs a cheap substring search first and turns to the table only when a
 * prefix is found. shownProgramLine relies on that answer before it cuts and quotes a line. A new
 * kind of secret value therefore needs both a pattern in the table and its prefix in the search
 * list.
 */
#include "internal/pellmorbus/home/patterns.h"

#include <string>

#include "internal/base/text.h"
#include "internal/pellmorbus/constants.h"

namespace pellmorbus {

namespace {

// A secret-looking token: bounded on each side by the text's edge or a
// character outside [A-Za-z0-9].
std::string Bounded(const std::string& token) {
  // The inner group keeps an alternation inside the token from splitting the boundary checks. "_"
  // is not in the excluded class, so "_" directly before a token still counts as a boundary, while
  // "x" or "7" does not.
  return "(?:^|[^A-Za-z0-9])(?:" + token + ")(?:$|[^A-Za-z0-9])";
}

// The prefix as a literal: every character but letters, digits and "_" is
// escaped.
std::string Literal(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Letters and digits must stay unescaped, because a backslash can give them another meaning:
    // \d is a digit class, not the letter d. Explicit ASCII ranges keep the result independent of
    // the locale.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!plain) out += '\\';
    out += c;
  }
  return out;
}

Patterns Compile() {
  // Designated initializers must follow the order in which Patterns declares its fields, so a new
  // pattern goes at the same position in both places. Whole-value patterns carry ^ and $
  // themselves, since a partial match would otherwise accept surrounding text. Length limits
  // exclude the prefix: a claim id has up to 252 characters after "clm_", 256 in total. In a
  // profile handle each side of the dot has 3 to 40 characters: one, then 1 to 38, then one.
  return Patterns{
      .capabilityTokenPattern = base::MustCompile("^" + Literal(kCapabilityPrefix) + "[A-Za-z0-9_-]{20,128}$"),
      .ephemeralHandlePattern = base::MustCompile("^[A-Za-z0-9][A-Za-z0-9._-]*[.]e-[0-9a-f]{8}$"),
      .agentSecretPattern = base::MustCompile("^" + Literal(kAgentSecretPrefix) + "[A-Za-z0-9._-]+$"),
      .messageIDPattern = base::MustCompile("^msg_[A-Za-z0-9_-]{20,64}$"),
      .eventIDPattern = base::MustCompile("^evt_[A-Za-z0-9_-]{20,64}$"),
      .opIDPattern = base::MustCompile("^op_[A-Za-z0-9_-]{20,64}$"),
      .sessionIDPattern = base::MustCompile("^sess_[A-Za-z0-9_-]{20,64}$"),
      .generationIDPattern = base::MustCompile("^gen_[A-Za-z0-9_-]{16,64}$"),
      .botNamePattern = base::MustCompile("^[a-z0-9][a-z0-9-]{0,62}$"),
      .profileHandlePattern =
          base::MustCompile(R"(^[a-z0-9][a-z0-9-]{1,38}[a-z0-9]\.[a-z0-9][a-z0-9-]{1,38}[a-z0-9]$)"),
      .docSlugPattern = base::MustCompile("^[a-z0-9]{3,64}$"),
      .uuidV4Pattern =
          base::MustCompile("^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"),
      .uuidPattern = base::MustCompile(
          "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"),
      .wakeSelectorPattern = base::MustCompile("^" + Literal(kWakeSelectorPrefix) + "[A-Za-z0-9_-]{43}$"),
      .notificationIDPattern = base::MustCompile("^ntf_[A-Za-z0-9_-]{1,252}$"),
      .deliveryCursorPattern = base::MustCompile("^ncur_[a-f0-9]{24}$"),
      .claimIDPattern = base::MustCompile("^clm_[A-Za-z0-9_-]{1,252}$"),
      .ferlinsRunIDPattern = base::MustCompile("^flr_[a-f0-9]{32}$"),
      .savedAccountNamePattern = base::MustCompile("^[A-Za-z0-9][A-Za-z0-9._-]{0,79}$"),
      .slugSeparatorPattern = base::MustCompile("[^a-zA-Z0-9]+"),
      .credentialIDPattern = base::MustCompile("^[A-Za-z0-9_-]{3,128}$"),
      .socketRequestIDPattern = base::MustCompile("^req_[A-Za-z0-9-]{1,116}$"),
      .messageCursorPattern = base::MustCompile("^[A-Za-z0-9_.:-]{1,256}$"),
      .credentialFingerprintPattern = base::MustCompile("^[a-f0-9]{64}$"),
      .listenSessionTokenPattern = base::MustCompile("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"),
      .refKeyPattern = base::MustCompile("^[a-z][a-z0-9_]{0,63}$"),
      .commandNamePattern = base::MustCompile("^[A-Za-z0-9][A-Za-z0-9_-]*$"),
      .shellVariableNamePattern = base::MustCompile("^[A-Za-z_][A-Za-z0-9_]*$"),
      .tmuxSessionNamePattern = base::MustCompile("^pellmor-[a-z0-9-]{3,80}$"),
      .secretFieldNamePattern = base::MustCompile(
          "(?i)(^|_)(access_token|agent_secret|ark_key|capability|claim_id|mailbox_message_id|notification_id|"
          "secret|selector|token)(_|$)"),
      .tmuxPaneTargetPattern =
          base::MustCompile(R"(^(?:%[0-9]{1,10}|pellmor-[a-z0-9-]{3,80}:[0-9]{1,3}\.[0-9]{1,3})$)"),
      .codexRolloutFilePattern = base::MustCompile(
          R"(^rollout-.+-([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})\.jsonl$)"),
      .secretValuePatterns =
          {
              base::MustCompile(Bounded(Literal(kAgentSecretPrefix) + "[A-Za-z0-9_-]+")),
              base::MustCompile(Bounded(Literal(kKeyTokenPrefix) + "[A-Za-z0-9_.-]+_[A-Za-z0-9_-]+")),
              base::MustCompile(
                  Bounded("(?:" + Literal(kCapabilityPrefix) + "|(?:clm|ntf|mbx)_)[A-Za-z0-9_-]+")),
          },
  };
}

}  // namespace

const Patterns& BusPatterns() {
  // A function-local static is initialized once even when several threads arrive together, and
  // later calls return a reference to the same object.
  static const Patterns patterns = Compile();
  return patterns;
}

// The prefix list must cover each alternative in secretValuePatterns. A prefix present only in the
// patterns would make this return false before they are tried.
bool detail::containsSecretValue(std::string_view text) {
  // Every secret-value pattern starts its token with one of these literal
  // prefixes, so a text holding none of them matches none (most texts
  // checked, request ids among them, hold none).
  static constexpr std::string_view kTokenPrefixes[] = {kAgentSecretPrefix, kKeyTokenPrefix, kCapabilityPrefix,
                                                        "clm_", "ntf_", "mbx_"};
  bool prefixed = false;
  for (std::string_view prefix : kTokenPrefixes) {
    if (text.find(prefix) != std::string_view::npos) {
      prefixed = true;
      break;
    }
  }
  // Leaving here avoids both the regular expressions and, on a first call, the compilation of the
  // whole table.
  if (!prefixed) return false;
  // A prefix alone proves nothing: "clm_" has no character after it and "xclm_1" has no boundary
  // before it, so both get this far and still give false.
  for (const auto& p : BusPatterns().secretValuePatterns) {
    if (p.PartialMatch(text)) return true;
  }
  return false;
}

std::string detail::shownProgramLine(std::string_view line) {
  constexpr size_t kShownLineBytes = 200;
  std::string text = base::ToValidUTF8(base::TrimSpace(line));
  // The whole text is tested before the cut. A cut could remove the part that makes a token
  // recognizable, such as the "_" and what follows it in a key token, and a secret beyond the
  // limit withholds the line too.
  if (containsSecretValue(text)) return "(withheld: it looks like it holds a secret)";
  if (text.size() > kShownLineBytes) {
    // The limit counts bytes, so the cut can fall inside a multi-byte character; the second
    // ToValidUTF8 call repairs that tail. The ellipsis and the quoting come on top of the 200
    // bytes.
    text = base::ToValidUTF8(std::string_view(text).substr(0, kShownLineBytes)) + "…";
  }
  return base::Quote(text);
}

}  // namespace pellmorbus
