/*
 * Turns a command's raw arguments and environment into checked values: flags in any position,
 * timeouts, the home's paths, the message body and key=value references. The path resolvers share
 * one sequence: read the home override, resolve the paths, check that the home can be this
 * account's, and only then apply the TCP address from the environment. Message bodies from a file,
 * standard input, a flag or plain arguments all end in the same UTF-8 check. The helpers return
 * errors to the caller and print nothing themselves.
 */
#include "cmd/pellmor/shell/socket_cli.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>

#include "cmd/pellmor/shell/env.h"
#include "cmd/pellmor/shell/home_trust.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/base/time.h"

namespace pellmor::cmd {

namespace {

// Counted in bytes, not characters; a body of exactly this size still passes.
constexpr size_t kMaxMessageBody = 1000000;

base::Result<std::string> readBounded(std::FILE* f, const std::string& name) {
  std::string data;
  char buf[65536];
  // Reading stops at the first chunk that passes the limit, so an endless input cannot fill
  // memory. With full chunks of 65536 bytes, 15 give 983040 and the 16th gives 1048576, which ends
  // the loop and is refused below.
  while (data.size() <= kMaxMessageBody) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n > 0) data.append(buf, n);
    // fread returns less than a full buffer only at end of input or on an error, and ferror tells
    // the two apart.
    if (n < sizeof buf) {
      if (std::ferror(f)) return std::unexpected(base::Error::FromErrno("read " + name, errno));
      break;
    }
  }
  if (data.size() > kMaxMessageBody) return std::unexpected(base::Error::New("message body is too large"));
  return data;
}

// The request carries the body as JSON text, which holds only UTF-8: other
// bytes would reach the recipient as U+FFFD, so such a body is refused
// before anything is sent, naming where it came from and its first bad byte.
base::Result<std::string> requireUTF8Body(std::string data, std::string_view source) {
  // Steps by whole characters, so i is at the start of a sequence each time. For the bytes a, b,
  // 0xFF the loop stops with i at 2, the offset the message reports.
  for (size_t i = 0; i < data.size();) {
    base::DecodedRune r = base::DecodeRune(data, i);
    if (!r.valid) {
      return std::unexpected(base::Error::New(
          "message body " + std::string(source) + " is not valid UTF-8 (first bad byte at offset " + std::to_string(i) +
          "); save it as UTF-8 and send it again"));
    }
    i += r.width;
  }
  return data;
}

// A flag that may be given several times, each use adding one entry in order. It writes into the
// caller's vector without owning it, so that vector must outlive the flag set's parsing.
class stringListValue : public base::FlagValue {
 public:
  explicit stringListValue(std::vector<std::string>* values) : values_(values) {}
  base::Error Set(std::string_view text) override {
    // Surrounding blanks are dropped, and a value of blanks alone is refused instead of adding an
    // empty entry.
    std::string v(base::TrimSpace(text));
    if (v.empty()) return base::Error::New("empty value");
    values_->push_back(std::move(v));
    return {};
  }
  std::string String() const override {
    std::string out;
    for (size_t i = 0; i < values_->size(); ++i) out += (i ? "," : "") + (*values_)[i];
    return out;
  }

 private:
  std::vector<std::string>* values_;
};

}  // namespace

void StringListFlag(base::FlagSet& fs, std::vector<std::string>* values, const std::string& name,
                    const std::string& usage) {
  fs.Var(std::make_unique<stringListValue>(values), name, usage);
}

// Allows flags after positionals by reordering the arguments before the normal parse: hello --bot
// helper becomes --bot helper -- hello.
base::Error ParseInterspersedFlags(base::FlagSet& fs, const Args& args) {
  std::set<std::string> valueFlags;
  fs.VisitAll([&](const base::Flag& f) {
    // The splitter has to know which flags take a value; otherwise the word after such a flag
    // would be taken for a positional. Flags must therefore be defined on fs before this call.
    if (!f.value->IsBoolFlag()) valueFlags.insert(f.name);
  });
  auto split = InterspersedFlagArgs(args, valueFlags);
  if (!split) return split.error();
  Args ordered = split->Flags;
  if (!split->Positionals.empty()) {
    // The terminator keeps a positional that looks like a flag (given after
    // "--") from being read as one.
    ordered.push_back("--");
    ordered.insert(ordered.end(), split->Positionals.begin(), split->Positionals.end());
  }
  return fs.Parse(ordered);
}

base::Result<long long> TimeoutMillis(std::string_view text, long long millis) {
  const base::Error negative = base::Error::New("timeout must be non-negative");
  if (millis < 0) return std::unexpected(negative);
  // A positive millisecond count wins and the text is not even looked at; zero means it was not
  // given.
  if (millis > 0) return millis;
  if (text.empty()) return 0LL;
  long long whole = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), whole);
  // The number must use up the whole text. For "1500" it does, and the result is 1500 ms; for "2s"
  // parsing stops at the s, so the text goes on to ParseDuration and gives 2000.
  if (ec == std::errc() && end == text.data() + text.size()) {
    if (whole < 0) return std::unexpected(negative);
    return whole;
  }
  BASE_ASSIGN_OR_RETURN(base::Duration d, base::ParseDuration(text));
  if (d.count() < 0) return std::unexpected(negative);
  // The cast drops fractions of a millisecond, so a positive duration below 1 ms becomes 0, the
  // same value as no timeout given.
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

Paths ApplyCLIBusTCPAddr(const HomeOverride& override, Paths paths) {
  // Cleared first, so each early return below leaves paths without a TCP address.
  paths.BusTCPAddr.clear();
  paths.BusTCPBoundAuth = false;
  // The address in the environment belongs to the home the environment names. A command pointed at
  // another home, say by a flag, must not reach the first home's daemon through it.
  if (!override.Set || override.Home != paths.Home) return paths;
  std::string addr(base::TrimSpace(Getenv("PELLMOR_IO_BUS_TCP_ADDR")));
  if (addr.empty()) return paths;
  paths.BusTCPAddr = addr;
  paths.BusTCPBoundAuth = Getenv("PELLMOR_IO_BUS_TCP_BOUND_AUTH") == "1";
  return paths;
}

base::Result<Paths> ResolveCLIPaths(std::string_view homeValue) {
  BASE_ASSIGN_OR_RETURN(HomeOverride override, home::PellmorIOHomeOverride());
  BASE_ASSIGN_OR_RETURN(Paths paths, home::ResolvePaths(homeValue));
  // Whichever way the home was chosen, a command goes on only with one that
  // can be this account's home.
  BASE_RETURN_IF_ERROR(CheckResolvedHome(paths, SourceOfHome(homeValue, override, paths)));
  // Applied after the check, so a refused home never gets a TCP address.
  return ApplyCLIBusTCPAddr(override, std::move(paths));
}

base::Result<Paths> ResolveCLIPathsForPrincipal(const Principal& principal) {
  BASE_ASSIGN_OR_RETURN(HomeOverride override, home::PellmorIOHomeOverride());
  BASE_ASSIGN_OR_RETURN(Paths paths, home::ResolvePathsForPrincipal(principal));
  // A principal without a name holds only the home a command was given.
  HomeSource source = SourceOfHome("", override, paths);
  if (source.Setting.empty() && principal.Name.empty() && principal.Account.empty()) source = {.Setting = "--home"};
  BASE_RETURN_IF_ERROR(CheckResolvedHome(paths, source));
  return ApplyCLIBusTCPAddr(override, std::move(paths));
}

base::Result<Paths> ResolveCLIPathsForOrigin(std::string_view homeValue, std::string_view origin) {
  BASE_ASSIGN_OR_RETURN(HomeOverride override, home::PellmorIOHomeOverride());
  std::string homeDir(base::TrimSpace(homeValue));
  // A home given by the caller comes before the override from the environment; with neither, the
  // ordinary resolution below picks the home and only the origin is added.
  if (homeDir.empty() && override.Set) homeDir = override.Home;
  if (homeDir.empty()) {
    BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(""));
    paths.Principal.Origin = std::string(origin);
    return paths;
  }
  // Resolved first with nothing but the home and origin, since it is not yet known whether this
  // home belongs to the current account.
  Principal bare;
  bare.Origin = std::string(origin);
  bare.Home = homeDir;
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPathsForPrincipal(bare));
  auto current = home::CurrentPrincipal();
  // Both sides are cleaned so that a trailing slash or a doubled separator does not hide a match.
  // On a match the paths are resolved again with the current principal's other fields filled in;
  // if the current principal cannot be found, the bare result stands.
  if (current && base::filepath::Clean(current->Home) == base::filepath::Clean(paths.Home)) {
    Principal same = *current;
    same.Home = homeDir;
    same.Origin = std::string(origin);
    return ResolveCLIPathsForPrincipal(same);
  }
  return paths;
}

// Takes the body from the file or standard input, then --body, then the positionals. An empty
// --body counts as not given, so it neither conflicts with --body-file nor stops the positionals
// from being used.
base::Result<std::string> ReadMessageBody(std::string_view body, std::string_view bodyFile, const Args& positionals) {
  if (!body.empty() && !bodyFile.empty()) return std::unexpected(base::Error::New("use --body or --body-file, not both"));
  if (!bodyFile.empty()) {
    if (bodyFile == "-") {
      BASE_ASSIGN_OR_RETURN(std::string data, readBounded(stdin, "standard input"));
      return requireUTF8Body(std::move(data), "from standard input");
    }
    std::string path(bodyFile);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return std::unexpected(base::Error::FromErrno("open " + path, errno));
    auto data = readBounded(f, path);
    // Closed before the result is looked at, so a failed read does not leak the file.
    std::fclose(f);
    if (!data) return data;
    return requireUTF8Body(std::move(*data), "in " + path);
  }
  if (!body.empty()) return requireUTF8Body(std::string(body), "given with --body");
  std::string joined;
  for (size_t i = 0; i < positionals.size(); ++i) {
    // Words the shell split are joined again with single spaces, so the arguments hello and world
    // send "hello world"; wider spacing survives only inside a quoted argument.
    if (i > 0) joined += ' ';
    joined += positionals[i];
  }
  if (!joined.empty()) return requireUTF8Body(std::move(joined), "given as arguments");
  return std::unexpected(base::Error::New("messages send requires --body, --body-file, or a positional body"));
}

base::Result<std::map<std::string, std::string>> ParseRefs(const Args& refs) {
  std::map<std::string, std::string> out;
  for (const std::string& ref : refs) {
    // Splits at the first equals sign: a=b=c gives key a with value b=c, and a= gives an empty
    // value. An entry with no equals sign or with nothing before it is refused.
    auto eq = ref.find('=');
    if (eq == std::string::npos || eq == 0) return std::unexpected(base::Errorf("invalid --ref %q", ref));
    // When a key is repeated, the last value given replaces the earlier one.
    out[ref.substr(0, eq)] = ref.substr(eq + 1);
  }
  return out;
}

}  // namespace pellmor::cmd
