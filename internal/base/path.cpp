/*
 * Works on paths purely as text and never asks the file system. Clean is the base of the rest:
 * JoinList and Dir pass their results through it, and Rel cleans both arguments so that it can
 * compare them element by element. Within is decided from the result of Rel. Base, Ext and Split
 * only cut the text they are given.
 */
#include "internal/base/path.h"

namespace base::filepath {

namespace {

// Whether Clean would give the path back as it is: no empty, "." or ".."
// element and no slash at the end (but for "/" itself). Most paths the
// program cleans were made clean by an earlier Join.
bool alreadyClean(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/") return true;
  size_t i = path[0] == '/' ? 1 : 0;
  for (;;) {
    const size_t slash = path.find('/', i);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    const size_t len = end - i;
    // An empty element is a doubled slash or one at the end: for "a/" the second round starts at
    // 2, the size of the path.
    if (len == 0) return false;
    // Only whole elements count, so names such as "..a" or ".b." pass.
    if (path[i] == '.' && (len == 1 || (len == 2 && path[i + 1] == '.'))) return false;
    if (slash == std::string_view::npos) return true;
    i = slash + 1;
  }
}

}  // namespace

std::string Clean(std::string_view path) {
  if (alreadyClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // the part of out that ".." must not remove
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Drops the last element together with its slash: with "abc/def" in out, w goes from 6 down
      // to 3 and "abc" is left.
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // A ".." that had nothing to remove is kept, and the mark moves behind it so that the next
        // ".." cannot take it away. In a rooted path neither branch runs, so "/.." stays "/".
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out = ".";
  return out;
}

std::string JoinList(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  // Returned before Clean, which would turn the empty string into ".".
  if (!any) return "";
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut so that "/foo" gives "/"; without it Clean would get "" and answer
  // ".".
  return Clean(path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

std::pair<std::string, std::string> Split(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
  return {std::string(path.substr(0, cut)), std::string(path.substr(cut))};
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  // Equal paths have to leave here, because the loop below stops only at a difference.
  if (targ == base) return std::string(".");
  // "." is no real element; as an empty base it makes the whole target the answer.
  if (base == ".") base.clear();
  auto fail = [&] {
    return std::unexpected(Error::New("Rel: can't make " + std::string(targpath) + " relative to " +
                                      std::string(basepath)));
  };
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return fail();
  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  const size_t bl = base.size();
  const size_t tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // The name of the folder that ".." stands in is unknown, so there is no way back down into it.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return fail();
  if (b0 != bl) {
    // Base elements left: go up before going down.
    std::string out = "..";
    // One ".." for each base element left. From "a/b/c" to "a/c/d" the rest is "b/c", whose one
    // slash makes "../..", and "c/d" is added.
    for (size_t k = b0; k < bl; ++k) {
      if (base[k] == '/') out += "/..";
    }
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

bool Within(std::string_view root, std::string_view target) {
  auto rel = Rel(root, target);
  if (!rel) return false;
  // Compares with "../" and not just "..", so that a child named "..x" still counts as inside.
  return *rel != ".." && !rel->starts_with("../");
}

}  // namespace base::filepath
