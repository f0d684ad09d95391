// Small helpers for screens meant for people: the colour rule, box drawing
// and the quoting of commands printed for copying.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace pellmor::cmd {

// Whether the file is a terminal (a character device); false for a null or
// unqueryable file.
bool IsTerminalFile(std::FILE* f);
// Whether standard input is a terminal (isatty); /dev/null is not.
bool StdinIsInteractive();
// Reads standard input up to its end or limit bytes, whichever comes first
// (nothing further is read).
base::Result<std::string> ReadStdinAtMost(size_t limit);
// Colour only when NO_COLOR is empty, TERM is not "dumb" and out is a terminal.
bool ColorEnabled(std::FILE* out);

// Terminal styles (ANSI select graphic rendition) for Styled.
inline constexpr std::string_view kStyleBold = "\x1b[1m";
inline constexpr std::string_view kStyleDim = "\x1b[2m";
inline constexpr std::string_view kStyleReverse = "\x1b[7m";
inline constexpr std::string_view kStyleYellow = "\x1b[33m";
inline constexpr std::string_view kStyleCyan = "\x1b[36m";
inline constexpr std::string_view kStyleBrightGreen = "\x1b[92m";
inline constexpr std::string_view kStyleBrightYellow = "\x1b[93m";
inline constexpr std::string_view kStyleReset = "\x1b[0m";

// With color: the styles in their order, text and a reset; without: text.
std::string Styled(std::string_view text, bool color, std::initializer_list<std::string_view> styles);

// Box lines (62 columns, indented by two spaces), each ending in a newline.
std::string TopRuleText(std::string_view title, bool color);
std::string BottomRuleText(bool color);
// The left border put in front of each content line of a box.
std::string Bar(bool color);
void TopRule(std::FILE* out, std::string_view title, bool color);
void BottomRule(std::FILE* out, bool color);

// Writes a text for people whose parts came from outside (the service, a
// peer, a file another program wrote) with base::VisibleLines, so nothing in
// it acts on the terminal; write errors are ignored as for any report line.
void WriteVisible(std::FILE* out, std::string_view text);

// A command line for people to copy: every argument quoted, joined by spaces.
std::string RenderCommand(const std::vector<std::string>& args);

}  // namespace pellmor::cmd
