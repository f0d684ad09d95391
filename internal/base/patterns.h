// Regular expressions (RE2 syntax), compiled
// once and immutable afterwards; every method may be called from any number
// of threads at once.
//
// Text that is not valid UTF-8 is matched this way: each bad byte
// counts as U+FFFD (so it matches "." and negated classes), while returned
// submatches and replacement results keep the original bytes.
//
// A package's table of patterns compiled when the program starts is a set of
// namespace-scope constants in one .cpp file:
//   const base::Pattern kMessageIDPattern = base::MustCompile("^msg_[A-Za-z0-9_-]{20,64}$");
// MustCompile stops the program at start when a pattern does not compile.
// Read such constants only after main has started (not from other static
// initialisers), or wrap them in a function-local static.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace base {

class Pattern {
 public:
  // Fails with "error parsing regexp: <reason>".
  static Result<Pattern> Compile(std::string_view expr);

  // The whole text matches (as if the pattern were anchored at both ends).
  bool FullMatch(std::string_view text) const;
  // Some part of the text matches .
  bool PartialMatch(std::string_view text) const;
  // The leftmost match and its groups : element 0 is
  // the match, then one element per group ("" for a group that took no part);
  // nullopt when nothing matches.
  std::optional<std::vector<std::string>> FindSubmatch(std::string_view text) const;
  // Every match replaced by repl, in which $1, ${1},
  // $name and ${name} stand for groups and $$ for a dollar sign.
  std::string ReplaceAll(std::string_view text, std::string_view repl) const;
  // Literal replacement: repl is used as it stands.
  std::string ReplaceAllLiteral(std::string_view text, std::string_view repl) const;
  // With the groups: every match replaced by what
  // fn returns for its groups (element 0 the match, "" for a group that took
  // no part; original bytes, invalid UTF-8 included).
  using ReplaceFunc = std::function<std::string(const std::vector<std::string>& groups)>;
  std::string ReplaceAllFunc(std::string_view text, const ReplaceFunc& fn) const;

  int NumGroups() const;
  // The source text of the pattern.
  const std::string& String() const;

 private:
  struct Impl;
  friend Pattern MustCompile(std::string_view expr);
  explicit Pattern(std::shared_ptr<const Impl> impl) : impl_(impl.get()), owner_(std::move(impl)) {}
  explicit Pattern(const Impl* immortal) : impl_(immortal) {}
  std::string Replace(std::string_view text, std::string_view repl, bool expand, const ReplaceFunc* fn) const;
  const Impl* impl_;
  // Empty for the program's own patterns (MustCompile): those are never
  // freed, so a thread still matching while the process exits and the
  // constants' destructors run finds its pattern whole.
  std::shared_ptr<const Impl> owner_;
};

// Compiles a pattern that is part of the program. A pattern that does not
// compile is a fault of the program: it prints
//   regexp: Compile("<expr>"): <reason>
// to standard error and ends the process with status 2. The compiled
// pattern lives as long as the process (it is never freed).
Pattern MustCompile(std::string_view expr);

}  // namespace base
