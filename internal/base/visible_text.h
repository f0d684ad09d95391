// The visible form of outside text on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Text from outside (a service answer, a peer, a file it wrote) as a terminal
// may show it: printable runes, line feeds and tabs as they are, every other
// rune and every byte that is not valid UTF-8 escaped as Quote escapes it
// (\x1b, \a, \r, \u202e), without quotes around it; so no escape sequence,
// carriage return or direction override acts on the terminal. Text that
// needs no escape comes back unchanged.
std::string VisibleLines(std::string_view s);

}  // namespace base
