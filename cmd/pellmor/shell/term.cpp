/*
 * Builds the pieces of terminal screens as strings and writes them to a stream. Colour is decided
 * once by the caller through ColorEnabled and handed down as a flag, so the text builders never
 * look at the environment or the stream. The module also quotes commands for display and reads a
 * bounded amount of standard input.
 */
#include "cmd/pellmor/shell/term.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "internal/base/text.h"
#include "internal/base/visible_text.h"

namespace pellmor::cmd {

namespace {

constexpr std::string_view kTopLeft = "\u256D";
constexpr std::string_view kBottomLeft = "\u2570";
constexpr std::string_view kHorizontal = "\u2500";
constexpr std::string_view kVertical = "\u2502";
// Includes the indent: the bottom rule is 2 spaces, 1 corner and 59 dashes.
constexpr size_t kBoxWidth = 62;

// The size is reserved in bytes, as a box character takes three in UTF-8.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string paint(std::string_view text, bool color) { return Styled(text, color, {kStyleCyan}); }

bool isCharDevice(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace

// Looser than StdinIsInteractive: /dev/null is a character device too and passes here.
bool IsTerminalFile(std::FILE* f) { return f != nullptr && isCharDevice(fileno(f)); }

// A terminal, not any character device: /dev/null (the standard input of
// services, cron and CI) must count as no one to ask.
bool StdinIsInteractive() { return ::isatty(STDIN_FILENO) == 1; }

bool ColorEnabled(std::FILE* out) {
  const char* noColor = std::getenv("NO_COLOR");
  // A NO_COLOR that is set but empty doesn't turn colour off.
  if (noColor != nullptr && *noColor != '\0') return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return IsTerminalFile(out);
}

std::string Styled(std::string_view text, bool color, std::initializer_list<std::string_view> styles) {
  if (!color) return std::string(text);
  std::string out;
  for (std::string_view s : styles) out += s;
  out += text;
  // The reset ends every style in force, so a styled text placed inside another also ends the
  // outer one.
  out += kStyleReset;
  return out;
}

std::string TopRuleText(std::string_view title, bool color) {
  std::string corner = std::string(kTopLeft) + std::string(kHorizontal) + " ";
  // Columns taken: 2 of indent, 3 for the corner, dash and space, the title, and 1 space after it.
  // "Status" gives 12, leaving 50 dashes. From 54 characters on, the fill stays at 3 and the line
  // grows past the box. Testing used + 3 first also keeps the unsigned subtraction from wrapping.
  size_t used = 2 + 3 + base::RuneCount(title) + 1;
  size_t fill = used + 3 <= kBoxWidth ? kBoxWidth - used : 3;
  std::string out = "  ";
  out += paint(corner, color);
  out += Styled(title, color, {kStyleBold, kStyleCyan});
  out += paint(" " + repeat(kHorizontal, fill), color);
  out += "\n";
  return out;
}

std::string BottomRuleText(bool color) {
  return "  " + paint(std::string(kBottomLeft) + repeat(kHorizontal, kBoxWidth - 3), color) + "\n";
}

std::string Bar(bool color) { return "  " + paint(kVertical, color); }

void TopRule(std::FILE* out, std::string_view title, bool color) {
  std::string s = TopRuleText(title, color);
  std::fwrite(s.data(), 1, s.size(), out);
}

void BottomRule(std::FILE* out, bool color) {
  std::string s = BottomRuleText(color);
  std::fwrite(s.data(), 1, s.size(), out);
}

void WriteVisible(std::FILE* out, std::string_view text) {
  const std::string shown = base::VisibleLines(text);
  (void)std::fwrite(shown.data(), 1, shown.size(), out);
}

std::string RenderCommand(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += base::ShellQuoteWord(args[i]);
  }
  return out;
}

base::Result<std::string> ReadStdinAtMost(size_t limit) {
  std::string out;
  char buf[4096];
  // Each read asks for no more than what is left of the limit, so later input stays unread. A
  // result of exactly limit bytes doesn't tell whether more follows; a caller that must know can
  // ask for one byte extra.
  while (out.size() < limit) {
    ssize_t n = ::read(STDIN_FILENO, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      // A signal that interrupts the read isn't an error, so the read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(base::Error::FromErrno("read standard input", errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace pellmor::cmd
