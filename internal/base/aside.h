// Moving a damaged file of the user's aside, as a person types it: a name
// beside it that nothing holds yet, and the `mv` commands that take it there
// with the files kept beside it, so that the copy stays whole for a look or a
// restore and an earlier copy is never overwritten.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace base {

// path + "." + tag, else path + "." + tag + "-2", "-3", …: the first such name
// that none of its own files (name + each suffix) is taken by.
std::string FreeAsideName(const std::string& path, std::string_view tag,
                          std::initializer_list<std::string_view> suffixes = {""});

// "mv <path+suffix> <aside+suffix> && …" for each of path + suffix that is
// there (aside is FreeAsideName's), each word shell-quoted; "" when none is.
std::string MoveAsideCommand(const std::string& path, std::string_view tag,
                             std::initializer_list<std::string_view> suffixes = {""});

// The files among path + each suffix that are there and that this user
// (euid) may not read or write because of their mode alone: regular files of
// its own, so that `chmod 600` mends them. Empty when none is closed, or when
// a closed one is not such a file (no chmod of the user's would mend it).
std::vector<std::string> FilesClosedByTheirMode(const std::string& path,
                                                std::initializer_list<std::string_view> suffixes, uid_t euid);

// "make it readable again: `chmod 600 <file> …`", each word shell-quoted.
std::string ChmodPrivateMend(const std::vector<std::string>& files);

// "permission denied (mode 0000)": a file of the user's that its mode
// (perm, its permission bits) closes to them, as the file is named.
std::string ClosedByModeText(uint32_t perm);

}  // namespace base
