/*
 * Wraps RE2 so that matching also works on text that is not valid UTF-8. Each call builds a
 * Subject, runs RE2 on its repaired view, and uses Slice to turn matched ranges back into bytes of
 * the caller's text, so results keep the bad bytes as they were. The three public replace methods
 * differ only in the arguments they pass to Replace, which holds the one matching loop. Compile
 * hands a bad expression back as an error, while MustCompile ends the process.
 */
#include "internal/base/patterns.h"

#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>

#include "internal/base/text.h"

namespace base {

struct Pattern::Impl {
  explicit Impl(std::string_view expr, const RE2::Options& opts) : source(expr), re(source, opts) {}
  // Has to stay declared before re, which is built from it; members are initialized in the order
  // of declaration.
  std::string source;
  RE2 re;
};

namespace {

// The text as RE2 sees it: valid UTF-8, with each bad byte of the original
// replaced by U+FFFD and a map back to original offsets.
class Subject {
 public:
  explicit Subject(std::string_view text) : original_(text) {
    if (ValidUTF8(text)) {
      // The map stays empty here, and Orig takes an empty map to mean that offsets are the same in
      // both texts.
      view_ = text;
      return;
    }
    storage_.reserve(text.size() + 16);
    orig_.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size();) {
      DecodedRune r = DecodeRune(text, i);
      if (r.valid) {
        for (size_t k = 0; k < r.width; ++k) orig_.push_back(i + k);
        storage_.append(text.substr(i, r.width));
      } else {
        // The replacement is three bytes long, and all three point at the bad byte. For "a", one
        // bad byte and "b", the map is 0 1 1 1 2 and then 3 for the end.
        for (int k = 0; k < 3; ++k) orig_.push_back(i);
        storage_ += "\xEF\xBF\xBD";
      }
      i += r.width;
    }
    // An extra entry, so that the end offset of a match that reaches the end of the text can be
    // looked up too.
    orig_.push_back(text.size());
    // Set after the loop, because storage_ may move its bytes while it grows.
    view_ = storage_;
  }
  std::string_view view() const { return view_; }
  // The original offset of an offset into view().
  size_t Orig(size_t k) const { return orig_.empty() ? k : orig_[k]; }
  std::string_view Slice(size_t from, size_t to) const {
    size_t a = Orig(from);
    size_t b = Orig(to);
    return original_.substr(a, b - a);
  }

 private:
  std::string_view original_;
  std::string_view view_;
  std::string storage_;
  std::vector<size_t> orig_;
};

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

Result<Pattern> Pattern::Compile(std::string_view expr) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto impl = std::make_shared<Impl>(expr, opts);
  if (!impl->re.ok()) return std::unexpected(Error::New("error parsing regexp: " + impl->re.error()));
  return Pattern(std::move(impl));
}

Pattern MustCompile(std::string_view expr) {
  RE2::Options opts;
  opts.set_log_errors(false);
  // Kept for the life of the process: detached threads may still match
  // while the exit handlers destroy the constants that name it.
  const auto* impl = new Pattern::Impl(expr, opts);
  if (!impl->re.ok()) {
    std::string msg = "regexp: Compile(" + Quote(expr) + "): error parsing regexp: " + impl->re.error() + "\n";
    std::fputs(msg.c_str(), stderr);
    std::fflush(stderr);
    // Ends at once, without running exit handlers or destructors, which is why stderr is flushed
    // first.
    std::_Exit(2);
  }
  return Pattern(impl);
}

bool Pattern::FullMatch(std::string_view text) const {
  Subject s(text);
  return impl_->re.Match(s.view(), 0, s.view().size(), RE2::ANCHOR_BOTH, nullptr, 0);
}

bool Pattern::PartialMatch(std::string_view text) const {
  Subject s(text);
  return impl_->re.Match(s.view(), 0, s.view().size(), RE2::UNANCHORED, nullptr, 0);
}

std::optional<std::vector<std::string>> Pattern::FindSubmatch(std::string_view text) const {
  Subject s(text);
  std::string_view v = s.view();
  // Group 0 is the whole match, so there is one more entry than there are groups in the
  // expression.
  const int n = 1 + impl_->re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  if (!impl_->re.Match(v, 0, v.size(), RE2::UNANCHORED, groups.data(), n)) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(groups.size());
  for (const auto& g : groups) {
    // A group that took no part in the match becomes an empty string, so the later groups keep
    // their numbers.
    if (g.data() == nullptr) {
      out.emplace_back();
      continue;
    }
    size_t from = static_cast<size_t>(g.data() - v.data());
    out.emplace_back(s.Slice(from, from + g.size()));
  }
  return out;
}

std::string Pattern::ReplaceAll(std::string_view text, std::string_view repl) const {
  return Replace(text, repl, true, nullptr);
}

std::string Pattern::ReplaceAllLiteral(std::string_view text, std::string_view repl) const {
  return Replace(text, repl, false, nullptr);
}

std::string Pattern::ReplaceAllFunc(std::string_view text, const ReplaceFunc& fn) const {
  return Replace(text, "", false, &fn);
}

std::string Pattern::Replace(std::string_view text, std::string_view repl, bool expand,
                             const ReplaceFunc* fn) const {
  Subject s(text);
  std::string_view v = s.view();
  // A literal replacement needs only the range of the whole match, so the other groups are not
  // asked for.
  const int n = expand || fn ? 1 + impl_->re.NumberOfCapturingGroups() : 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  std::string out;
  size_t last_end = 0;
  size_t pos = 0;
  const size_t end = v.size();
  auto offset = [&](const re2::StringPiece& g) { return static_cast<size_t>(g.data() - v.data()); };

  auto append_group = [&](int idx) {
    // A number with no such group, or a group that did not take part, adds nothing.
    if (idx < 0 || idx >= n || groups[static_cast<size_t>(idx)].data() == nullptr) return;
    const auto& g = groups[static_cast<size_t>(idx)];
    out.append(s.Slice(offset(g), offset(g) + g.size()));
  };
  auto expand_into = [&] {
    std::string_view t = repl;
    while (!t.empty()) {
      size_t dollar = t.find('$');
      if (dollar == std::string_view::npos) break;
      out.append(t.substr(0, dollar));
      t.remove_prefix(dollar + 1);
      if (!t.empty() && t[0] == '$') {
        out.push_back('$');
        t.remove_prefix(1);
        continue;
      }
      bool brace = !t.empty() && t[0] == '{';
      std::string_view rest = brace ? t.substr(1) : t;
      size_t len = 0;
      while (len < rest.size() && IsNameChar(rest[len])) ++len;
      if (len == 0 || (brace && (len >= rest.size() || rest[len] != '}'))) {
        out.push_back('$');  // malformed: the dollar stays as text
        continue;
      }
      std::string_view name = rest.substr(0, len);
      t = rest.substr(len + (brace ? 1 : 0));
      int num = 0;
      for (char c : name) {
        // Stopping at 100000000 keeps the next step within an int: the largest value let through
        // gives 99999999 * 10 + 9.
        if (c < '0' || c > '9' || num >= 100000000) {
          num = -1;
          break;
        }
        num = num * 10 + (c - '0');
      }
      // "$0" is the whole match, but "$01" is looked up as a name.
      if (name.size() > 1 && name[0] == '0') num = -1;
      if (num >= 0) {
        append_group(num);
      } else {
        const auto& names = impl_->re.NamedCapturingGroups();
        auto it = names.find(std::string(name));
        if (it != names.end()) append_group(it->second);
      }
    }
    out.append(t);
  };

  // The end itself is a valid start, so that an empty match there is found: replacing "x*" with
  // "-" in "abc" gives "-a-b-c-".
  while (pos <= end) {
    // Passes the whole view with a start offset and not a cut string, so "^" and word boundaries
    // still see the text before pos.
    if (!impl_->re.Match(v, pos, end, RE2::UNANCHORED, groups.data(), n)) break;
    size_t a0 = offset(groups[0]);
    size_t a1 = a0 + groups[0].size();
    out.append(s.Slice(last_end, a0));
    // No replacement for an empty match right after the previous match.
    if (a1 > last_end || a0 == 0) {
      if (fn) {
        std::vector<std::string> matched;
        matched.reserve(groups.size());
        for (const auto& g : groups) {
          matched.emplace_back(g.data() == nullptr ? std::string_view() : s.Slice(offset(g), offset(g) + g.size()));
        }
        out.append((*fn)(matched));
      } else if (expand) {
        expand_into();
      } else {
        out.append(repl);
      }
    }
    last_end = a1;
    // Steps by a whole character, so that the next search does not begin inside a multi-byte one.
    // At the end the width is 0 and the second branch moves pos past end, which ends the loop.
    size_t width = pos < end ? std::max<size_t>(DecodeRune(v, pos).width, 1) : 0;
    if (pos + width > a1) {
      pos += width;
    } else if (pos + 1 > a1) {
      ++pos;
    } else {
      pos = a1;
    }
  }
  // Adds what follows the last match; with no match at all this is the whole text, unchanged.
  out.append(s.Slice(last_end, end));
  return out;
}

int Pattern::NumGroups() const { return impl_->re.NumberOfCapturingGroups(); }
const std::string& Pattern::String() const { return impl_->source; }

}  // namespace base
