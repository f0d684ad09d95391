// Command-line flags, parsed in the usual single-or-double-dash way (in its
// continue-on-error mode), so every command accepts and refuses the same
// forms with the same texts:
//
//   base::FlagSet fs("pellmor bus run");
//   auto* home = fs.String("home", "", "Pellmor home directory");
//   auto* poll = fs.Duration("tmux-poll-interval", 2s, "runtime liveness poll interval");
//   if (base::Error err = fs.Parse(args)) return err;   // base::Is(err, base::ErrHelp) for -h
//
// Flags take one or two dashes ("-home x", "--home=x"); boolean flags take no
// separate value ("-json", "-json=false"); parsing stops at the first
// positional argument or after "--". A parse error, and -h / --help, print
// the complaint (or nothing, for help) and the usage text to the output
// stream (standard error unless set) before returning.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/seams.h"

namespace base {

// Returned by Parse for -h / --help when the set defines no such flag.
extern const Error ErrHelp;  // "flag: help requested"

// The value behind one flag.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // Boolean flags need no separate value on the command line.
  virtual bool IsBoolFlag() const { return false; }
  // The word after the flag name in the usage list ("string", "int",
  // "duration", "value"); empty for boolean flags.
  virtual std::string TypeName() const { return "value"; }
  // String() of the type's zero value: a default equal to it is not shown.
  virtual std::string ZeroString() const { return ""; }
  // Whether the usage list shows the default in double quotes.
  virtual bool QuoteDefault() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  std::string def_value;  // String() of the value when it was defined
  FlagValue* value;
};

// How one argument looks as a flag, without any flag set: it is a flag when
// it starts with "-", is not "-" alone, and has a non-empty name after all
// leading dashes and before any "=".
struct FlagArg {
  bool is_flag = false;
  std::string name;
  bool has_value = false;  // carries "=value"
};
FlagArg ParseFlagArg(std::string_view arg);

class FlagSet {
 public:
  // output nullptr means standard error.
  explicit FlagSet(std::string name, std::ostream* output = nullptr);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }
  void SetOutput(std::ostream* output) { output_ = output; }
  std::ostream& Output() const;
  // Replaces the usage printer (default: "Usage of <name>:" and PrintDefaults).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Prints the usage text as Parse does on an error.
  void Usage() const;
  // "  -name type\n    \tusage (default x)\n" for every flag, sorted by name.
  void PrintDefaults() const;

  // Defining flags. Pointers stay valid for the life of the set. Defining a
  // name twice is a programming error and stops the program.
  std::string* String(const std::string& name, std::string def, const std::string& usage);
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  int64_t* Int(const std::string& name, int64_t def, const std::string& usage);
  std::chrono::nanoseconds* Duration(const std::string& name, std::chrono::nanoseconds def,
                                     const std::string& usage);
  // Repeatable: every occurrence appends one value.
  std::vector<std::string>* StringList(const std::string& name, const std::string& usage);
  // A flag with a value type of the caller's.
  void Var(std::unique_ptr<FlagValue> value, const std::string& name, const std::string& usage);

  // Parses flags up to the first positional argument or "--"; the rest is
  // Args(). Errors (and help) are printed with the usage before returning.
  Error Parse(const std::vector<std::string>& args);
  // Parses flags wherever they stand among positional arguments: flags (with
  // their values) move in front of the positionals, "--" ends the flags and
  // every later argument is positional. A value flag at the very end fails
  // with "flag needs an argument: -<name>".
  Error ParseInterspersed(const std::vector<std::string>& args);

  bool Parsed() const { return parsed_; }
  const std::vector<std::string>& Args() const { return args_; }
  // The i-th positional argument, "" when there is none.
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }
  size_t NArg() const { return args_.size(); }
  // How many flags were set (on the command line or through Set).
  size_t NFlag() const { return actual_.size(); }

  const Flag* Lookup(std::string_view name) const;
  // Whether the flag was set on the command line or through Set.
  bool IsSet(std::string_view name) const { return actual_.count(std::string(name)) > 0; }
  // Sets a flag by name, as if given on the command line.
  Error Set(std::string_view name, std::string_view value);
  // Every flag, sorted by name.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  // Every flag that was set, sorted by name.
  void Visit(const std::function<void(const Flag&)>& fn) const;

 private:
  Flag& Define(std::unique_ptr<FlagValue> value, const std::string& name, const std::string& usage);
  Error Failf(Error err);
  // One step of Parse: true when a flag was consumed.
  Result<bool> ParseOne();

  std::string name_;
  std::ostream* output_;
  std::function<void()> usage_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, Flag*, std::less<>> actual_;
  std::vector<std::unique_ptr<FlagValue>> values_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

// Called with every flag set once it parsed a command line (Parse, and so
// ParseInterspersed, succeeded); an error it returns becomes the parse's.
// The program checks there what the parsed flags name, with the values and
// definitions of the command's own parser, before the command acts on them.
// Nothing by default.
extern Seam<Error(const FlagSet&)> FlagSetParsed;

// Boolean words: 1 t T TRUE true True / 0 f F FALSE false False.
Result<bool> ParseBoolText(std::string_view s);
// An integer with its base taken from the prefix (0x, 0o, 0b and leading-0 octal
// prefixes, "_" between digits); errors are "parse error" (syntax) or
// "value out of range".
Result<int64_t> ParseIntText(std::string_view s);

}  // namespace base
