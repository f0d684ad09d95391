// Typing text into an agent runtime's pane: literal text in chunks that
// never split a character, text with line breaks as one paste, a settle
// pause before Enter, and the per-session nudge locks that keep two
// injections into one pane from interleaving.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/session/controller.h"

namespace pellmorbus {

// Literal text goes to the controller in pieces of at most this many bytes.
inline constexpr int kTmuxLiteralChunkBytes = 512;

// One mutex per multiplexer session, created on first use and kept. Lock
// order: the daemon's session lock before a nudge lock, a nudge lock before
// the bus lock.
class SessionNudgeLocks {
 public:
  // Blocks until the session's mutex is held; the table's own mutex is held
  // only to find or create it, never while waiting.
  std::unique_lock<std::mutex> lock(const std::string& sessionName);

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks_;
};

namespace detail {

// Pieces of at most limit bytes, each valid UTF-8 when the text is; a
// character longer than the limit (or an invalid byte) is a piece of its
// own. A limit of 0 or less, or a text that fits, gives the whole text.
std::vector<std::string> chunkTmuxText(std::string_view text, int limit);

// The step names of sendPrompt / sendContentPrompt.
struct PromptResult {
  std::string step;
  base::Error err;
};

// Text without CR or LF is typed with SendLiteral in chunks, the context
// checked before each (a done context stops quietly); text with a line
// break is pasted whole. Never presses Enter.
PromptResult sendPrompt(const base::Context& ctx, TmuxController& controller, const std::string& paneTarget,
                        const std::string& text);
// The same through SendContentLiteral / PasteContentText, for texts the
// controllers' secret-text check must not refuse.
PromptResult sendContentPrompt(const base::Context& ctx, TmuxController& controller, const std::string& paneTarget,
                               const std::string& text);

// The pause between typing and Enter: a positive delay is slept unless the
// context ends (its error); otherwise the context's error at once.
base::Error waitForTmuxSubmitSettle(const base::Context& ctx, std::chrono::nanoseconds delay);

}  // namespace detail
}  // namespace pellmorbus
