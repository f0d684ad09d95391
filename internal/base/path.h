// Lexical file path functions with the usual lexical rules on
// Unix ("/" separators): base::filepath::Join(home, "bus", name). None of
// them touches the file system. (std::filesystem's lexical functions differ
// on trailing separators and ".."; do not use them for these rules.)
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace base::filepath {

// The shortest lexically equivalent path: repeated slashes become one, "."
// elements go, ".." removes the element before it (and is dropped right
// after the root), a trailing slash goes; "" becomes ".".
std::string Clean(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string JoinList(std::initializer_list<std::string_view> elems);
template <class... Parts>
std::string Join(const Parts&... parts) {
  return JoinList({std::string_view(parts)...});
}

// Everything but the last element, cleaned ("." when there is no slash).
std::string Dir(std::string_view path);
// The last element, trailing slashes removed; "." for "" and "/" for a path
// of slashes only.
std::string Base(std::string_view path);
// The extension of the last element from its last dot ("" when none).
std::string Ext(std::string_view path);
// {dir, file} split after the last slash; dir keeps its trailing slash.
std::pair<std::string, std::string> Split(std::string_view path);
bool IsAbs(std::string_view path);

// A relative path that, joined to base, gives target, lexically. Fails with
// "Rel: can't make <target> relative to <base>" when one is absolute and the
// other not, or when base would need to climb out of a "..".
Result<std::string> Rel(std::string_view base, std::string_view target);

// True when target is root itself or lies below it, lexically (both are
// cleaned first; an absolute and a relative path are never within each other).
bool Within(std::string_view root, std::string_view target);

}  // namespace base::filepath
