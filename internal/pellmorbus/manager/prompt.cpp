#include "internal/pellmorbus/manager/prompt.h"

#include "internal/base/text.h"
#include "internal/pellmorbus/daemon/lifecycle.h"

namespace pellmorbus {

std::unique_lock<std::mutex> SessionNudgeLocks::lock(const std::string& sessionName) {
  std::mutex* m;
  {
    std::lock_guard<std::mutex> table(mu_);
    auto& slot = locks_[sessionName];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return std::unique_lock<std::mutex>(*m);
}

namespace detail {

std::vector<std::string> chunkTmuxText(std::string_view text, int limit) {
  if (limit <= 0 || text.size() <= static_cast<size_t>(limit)) return {std::string(text)};
  std::vector<std::string> out;
  while (!text.empty()) {
    if (text.size() <= static_cast<size_t>(limit)) {
      out.emplace_back(text);
      break;
    }
    // The longest prefix of whole characters that fits.
    size_t end = 0;
    while (end < text.size()) {
      base::DecodedRune r = base::DecodeRune(text, end);
      if (!r.valid || end + r.width > static_cast<size_t>(limit)) break;
      end += r.width;
    }
    // Nothing fits: one character (or one invalid byte) on its own.
    if (end == 0) end = std::max<size_t>(1, base::DecodeRune(text, 0).width);
    out.emplace_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return out;
}

namespace {

PromptResult typePrompt(const base::Context& ctx, const std::string& text, std::string_view literalStep,
                        std::string_view pasteStep,
                        const std::function<base::Error(const std::string&)>& literal,
                        const std::function<base::Error(const std::string&)>& paste) {
  if (text.find_first_of("\r\n") != std::string::npos) {
    if (ctx.Done()) return {std::string(pasteStep), base::Error()};
    return {std::string(pasteStep), paste(text)};
  }
  for (const std::string& chunk : chunkTmuxText(text, kTmuxLiteralChunkBytes)) {
    if (ctx.Done()) break;
    if (base::Error err = literal(chunk)) return {std::string(literalStep), err};
  }
  return {std::string(literalStep), base::Error()};
}

}  // namespace

PromptResult sendPrompt(const base::Context& ctx, TmuxController& controller, const std::string& paneTarget,
                        const std::string& text) {
  return typePrompt(
      ctx, text, "send_literal", "paste_text",
      [&](const std::string& s) { return controller.SendLiteral(ctx, paneTarget, s); },
      [&](const std::string& s) { return controller.PasteText(ctx, paneTarget, s); });
}

PromptResult sendContentPrompt(const base::Context& ctx, TmuxController& controller, const std::string& paneTarget,
                               const std::string& text) {
  return typePrompt(
      ctx, text, "send_content_literal", "paste_content_text",
      [&](const std::string& s) { return controller.SendContentLiteral(ctx, paneTarget, s); },
      [&](const std::string& s) { return controller.PasteContentText(ctx, paneTarget, s); });
}

base::Error waitForTmuxSubmitSettle(const base::Context& ctx, std::chrono::nanoseconds delay) {
  if (delay > std::chrono::nanoseconds(0) && sleepWithContext(ctx, delay)) return base::Error();
  return ctx.Err();
}

}  // namespace detail
}  // namespace pellmorbus
