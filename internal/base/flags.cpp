/*
 * Defines named, typed flags and parses them out of an argument list. A flag's value lives in a
 * FlagValue object that the FlagSet owns, and the typed methods return a pointer into that object,
 * to be read after parsing. Parse copies the arguments into args_ and lets ParseOne take flags off
 * the front until it meets something else; the positional arguments are what is left.
 * ParseInterspersed first moves the flags ahead of the positionals and then calls Parse. Flags
 * that were set are also entered in actual_, which Visit walks, while VisitAll walks the
 * definitions.
 */
#include "internal/base/flags.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "internal/base/text.h"
#include "internal/base/time.h"

namespace base {

const Error ErrHelp = Error::Sentinel("flag: help requested");

// Called at the end of a successful Parse, and its error becomes Parse's result; the default
// accepts every set.
Seam<Error(const FlagSet&)> FlagSetParsed([](const FlagSet&) { return Error(); });

namespace {

const Error kErrParse = Error::Sentinel("parse error");
const Error kErrRange = Error::Sentinel("value out of range");

class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string v) : v_(std::move(v)) {}
  Error Set(std::string_view text) override {
    v_ = std::string(text);
    return {};
  }
  std::string String() const override { return v_; }
  std::string TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }
  std::string v_;
};

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool v) : v_(v) {}
  Error Set(std::string_view text) override {
    auto b = ParseBoolText(text);
    if (!b) return b.error();
    v_ = *b;
    return {};
  }
  std::string String() const override { return v_ ? "true" : "false"; }
  // This keeps ParseOne from taking the next argument: in "-v false" the flag becomes true and
  // "false" is left as a positional.
  bool IsBoolFlag() const override { return true; }
  std::string TypeName() const override { return ""; }
  std::string ZeroString() const override { return "false"; }
  bool v_;
};

class IntValue : public FlagValue {
 public:
  explicit IntValue(int64_t v) : v_(v) {}
  Error Set(std::string_view text) override {
    auto n = ParseIntText(text);
    if (!n) return n.error();
    v_ = *n;
    return {};
  }
  std::string String() const override { return std::to_string(v_); }
  std::string TypeName() const override { return "int"; }
  std::string ZeroString() const override { return "0"; }
  int64_t v_;
};

class DurationValue : public FlagValue {
 public:
  explicit DurationValue(std::chrono::nanoseconds v) : v_(v) {}
  Error Set(std::string_view text) override {
    auto d = ParseDuration(text);
    if (!d) return kErrParse;
    v_ = *d;
    return {};
  }
  std::string String() const override { return FormatDuration(v_); }
  std::string TypeName() const override { return "duration"; }
  std::string ZeroString() const override { return "0s"; }
  std::chrono::nanoseconds v_;
};

class StringListValue : public FlagValue {
 public:
  Error Set(std::string_view text) override {
    // Each use adds an item, so "-x a -x b" gives a and b; a comma inside the text is not a
    // separator.
    v_.emplace_back(text);
    return {};
  }
  std::string String() const override {
    std::string out;
    for (size_t i = 0; i < v_.size(); i++) {
      if (i) out += ',';
      out += v_[i];
    }
    return out;
  }
  std::vector<std::string> v_;
};

// A back-quoted word in the usage names the value
// (and loses its quotes); otherwise the value's type word.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      std::string text = usage.substr(0, open) + name + usage.substr(close + 1);
      return {name, text};
    }
  }
  return {flag.value->TypeName(), usage};
}

// from must not be empty, or find would match at pos forever. The inserted text is not searched
// again, so the replacement may contain from, as it does when PrintDefaults indents newlines.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t next = s.find(from, pos);
    if (next == std::string_view::npos) break;
    out.append(s.substr(pos, next - pos));
    out.append(to);
    pos = next + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// Underscores only between digits (a base prefix counts
// as a digit).
bool UnderscoreOK(std::string_view s) {
  // saw holds the kind of the previous character: '^' none yet, '0' a digit or base prefix, '_' an
  // underscore, '!' anything else. So "1_000" and "0x_1f" pass, while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Result<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::unexpected(kErrParse);
}

// Reads an optional sign, then a base prefix (0b, 0o, 0x, or a bare 0 for octal), then digits with
// optional underscores. "0x1F" gives 31, "017" gives 15, and "08" fails because 8 is not an octal
// digit.
Result<int64_t> ParseIntText(std::string_view s0) {
  std::string_view s = s0;
  if (s.empty()) return std::unexpected(kErrParse);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected(kErrParse);
  }
  unsigned base = 10;
  if (s[0] == '0') {
    auto lower = [](char c) { return static_cast<char>(c | 0x20); };
    // At least one character must follow the prefix. "0x" alone falls through to octal, where x is
    // no digit, so it is refused; a lone "0" leaves no digits and gives 0.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  bool range = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return std::unexpected(kErrParse);
    }
    if (d >= base) return std::unexpected(kErrParse);
    // After an overflow the loop still checks the remaining characters, so malformed text is
    // reported as a parse error even when the number is also too large.
    if (range) continue;
    // There are two overflows to catch: the multiplication here, the addition below. For
    // 18446744073709551619 this test passes at the last digit, but adding 9 to
    // 18446744073709551610 wraps to 3, which is smaller.
    if (n > std::numeric_limits<uint64_t>::max() / base) {
      range = true;
      continue;
    }
    uint64_t n1 = n * base + d;
    if (n1 < n * base) {
      range = true;
      continue;
    }
    n = n1;
  }
  // The loop merely skipped underscores; their placement is checked on s0, which still has the
  // base prefix.
  if (underscores && !UnderscoreOK(s0)) return std::unexpected(kErrParse);
  // The magnitude limit is 2^63: a negative number may reach it, a positive one must stay below.
  // Negating in unsigned arithmetic lets -9223372036854775808 through without signed overflow.
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (range || (!neg && n >= kCutoff) || (neg && n > kCutoff)) return std::unexpected(kErrRange);
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

// Splits the text without looking at any definition. "-", "--" and "--=x" are not flags, "--n=5"
// gives the name n with a value, and "-n=" also has a value, an empty one.
FlagArg ParseFlagArg(std::string_view arg) {
  FlagArg out;
  if (arg.size() < 2 || arg[0] != '-') return out;
  size_t i = 0;
  while (i < arg.size() && arg[i] == '-') i++;
  std::string_view rest = arg.substr(i);
  size_t eq = rest.find('=');
  std::string_view name = rest.substr(0, eq);
  if (name.empty()) return out;
  out.is_flag = true;
  out.name = std::string(name);
  out.has_value = eq != std::string_view::npos;
  return out;
}

FlagSet::FlagSet(std::string name, std::ostream* output) : name_(std::move(name)), output_(output) {}

std::ostream& FlagSet::Output() const { return output_ ? *output_ : std::cerr; }

void FlagSet::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    Output() << "Usage:\n";
  } else {
    Output() << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  VisitAll([&](const Flag& flag) {
    std::string b = "  -" + flag.name;
    auto [type_name, usage] = UnquoteUsage(flag);
    if (!type_name.empty()) {
      b += ' ';
      b += type_name;
    }
    // A one-letter boolean flag keeps its usage on the same line.
    if (b.size() <= 4) {
      b += '\t';
    } else {
      b += "\n    \t";
    }
    b += ReplaceAll(usage, "\n", "\n    \t");
    // def_value was taken when the flag was defined, so the help shows the default even after
    // parsing has changed the value.
    if (flag.def_value != flag.value->ZeroString()) {
      if (flag.value->QuoteDefault()) {
        b += " (default " + Quote(flag.def_value) + ")";
      } else {
        b += " (default " + flag.def_value + ")";
      }
    }
    Output() << b << "\n";
  });
}

Flag& FlagSet::Define(std::unique_ptr<FlagValue> value, const std::string& name, const std::string& usage) {
  // ParseOne refuses a name that begins with '-' and cuts at the first '=', so such a flag could
  // never be matched. A bad or duplicate name is treated as a programming error and aborts.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    std::fprintf(stderr, "flag %s: bad flag name %s\n", name_.c_str(), Quote(name).c_str());
    std::abort();
  }
  if (formal_.count(name) > 0) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  FlagValue* raw = value.get();
  values_.push_back(std::move(value));
  auto [it, inserted] = formal_.emplace(name, Flag{name, usage, raw->String(), raw});
  return it->second;
}

std::string* FlagSet::String(const std::string& name, std::string def, const std::string& usage) {
  auto v = std::make_unique<StringValue>(std::move(def));
  // The address must be taken before v is moved from. It points into the heap object, which stays
  // where it is when ownership passes to values_.
  auto* p = &v->v_;
  Define(std::move(v), name, usage);
  return p;
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  auto v = std::make_unique<BoolValue>(def);
  auto* p = &v->v_;
  Define(std::move(v), name, usage);
  return p;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& usage) {
  auto v = std::make_unique<IntValue>(def);
  auto* p = &v->v_;
  Define(std::move(v), name, usage);
  return p;
}

std::chrono::nanoseconds* FlagSet::Duration(const std::string& name, std::chrono::nanoseconds def,
                                            const std::string& usage) {
  auto v = std::make_unique<DurationValue>(def);
  auto* p = &v->v_;
  Define(std::move(v), name, usage);
  return p;
}

std::vector<std::string>* FlagSet::StringList(const std::string& name, const std::string& usage) {
  auto v = std::make_unique<StringListValue>();
  auto* p = &v->v_;
  Define(std::move(v), name, usage);
  return p;
}

void FlagSet::Var(std::unique_ptr<FlagValue> value, const std::string& name, const std::string& usage) {
  Define(std::move(value), name, usage);
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

// Unlike ParseOne this prints nothing, and a refused value does not mark the flag as set.
Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Errorf("no such flag -%s", name);
  if (Error err = it->second.value->Set(value)) return err;
  // actual_ points at the entry inside formal_, so that entry must keep its address.
  actual_[it->first] = &it->second;
  return {};
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : actual_) fn(*flag);
}

Error FlagSet::Failf(Error err) {
  Output() << err.Message() << "\n";
  Usage();
  return err;
}

// Takes one flag off the front of args_. True means go on, false means the flags have ended, and
// an error has already been reported on Output, except that ErrHelp comes with the usage alone.
Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  const std::string s = args_[0];
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return std::unexpected(Failf(Errorf("bad flag syntax: %s", s)));
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // The first '=' splits name and value, so "-o=a=b" sets o to "a=b", and "-o=" gives an empty
  // value rather than taking the next argument.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      Usage();
      return std::unexpected(ErrHelp);
    }
    return std::unexpected(Failf(Errorf("flag provided but not defined: -%s", name)));
  }
  Flag& flag = it->second;
  if (flag.value->IsBoolFlag()) {
    if (has_value) {
      if (Error err = flag.value->Set(value)) {
        return std::unexpected(Failf(Errorf("invalid boolean value %q for -%s: %v", value, name, err)));
      }
    } else if (Error err = flag.value->Set("true")) {
      return std::unexpected(Failf(Errorf("invalid boolean flag %s: %v", name, err)));
    }
  } else {
    // The next argument is taken whatever it looks like: in "-n -5" the value is -5.
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_[0];
      args_.erase(args_.begin());
    }
    if (!has_value) return std::unexpected(Failf(Errorf("flag needs an argument: -%s", name)));
    if (Error err = flag.value->Set(value)) {
      return std::unexpected(Failf(Errorf("invalid value %q for flag -%s: %v", value, name, err)));
    }
  }
  actual_[it->first] = &flag;
  return true;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  while (true) {
    auto r = ParseOne();
    if (!r) return r.error();
    if (!*r) break;
  }
  return FlagSetParsed(*this);
}

// With v boolean and n an int, "a -n 3 b -v" becomes "-n 3 -v -- a b", so flags may follow
// positionals.
Error FlagSet::ParseInterspersed(const std::vector<std::string>& args) {
  std::vector<std::string> flags;
  std::vector<std::string> positionals;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") {
      positionals.insert(positionals.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    FlagArg fa = ParseFlagArg(a);
    if (!fa.is_flag) {
      positionals.push_back(a);
      continue;
    }
    flags.push_back(a);
    const Flag* f = Lookup(fa.name);
    // The same rule as in ParseOne, so both agree on which argument is a value; an undefined flag
    // claims none and is reported by Parse.
    bool takes_value = f != nullptr && !f->value->IsBoolFlag();
    if (takes_value && !fa.has_value) {
      if (i + 1 >= args.size()) return Errorf("flag needs an argument: -%s", fa.name);
      flags.push_back(args[++i]);
    }
  }
  // "--" keeps a positional that looks like a flag (one that followed "--")
  // from being parsed as one.
  if (!positionals.empty()) flags.push_back("--");
  flags.insert(flags.end(), positionals.begin(), positionals.end());
  return Parse(flags);
}

}  // namespace base
