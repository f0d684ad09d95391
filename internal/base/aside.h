// Moving a damaged file of the user's aside, as a person types it: a name
// beside it that nothing holds yet, and the `mv` commands that take it there
// with the files kept beside it, so that the copy stays whole for a look or a
// restore and an earlier copy is never overwritten.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

// path + "." + tag, else path + "." + tag + "-2", "-3", …: the first such name
// that none of its own files (name + each suffix) is taken by.
std::string FreeAsideName(const std::string& path, std::string_view tag,
                          std::initializer_list<std::string_view> suffixes = {""});

// "mv <path+suffix> <aside+suffix> && …" for each of path + suffix that is
// there (aside is FreeAsideName's), each word shell-quoted; "" when none is.
std::string MoveAsideCommand(const std::string& path, std::string_view tag,
                             std::initializer_list<std::string_view> suffixes = {""});

}  // namespace base
