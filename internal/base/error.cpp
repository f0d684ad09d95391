/*
 * Implements errors as handles to shared nodes, each with a message, causes, an errno and a
 * payload; a handle without a node means success. Make builds the ordinary nodes and Sentinel the
 * global ones that others are compared with. ErrorfV, Wrap and Join put existing errors under a
 * new message, forming a tree. Is, HasErrno and FindPayload search that tree depth first, so a
 * wrapped failure can still be recognised.
 */
#include "internal/base/error.h"

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace base {

namespace {
// The accessors return references, so an error without a node needs an object that outlives the
// call. The two functions below serve the same end.
const std::string& EmptyString() {
  static const std::string s;
  return s;
}
const std::vector<Error>& EmptyCauses() {
  static const std::vector<Error> v;
  return v;
}
const std::vector<int>& EmptyErrnos() {
  static const std::vector<int> v;
  return v;
}
}  // namespace

Error::Error(std::unexpected<Error> u) : Error(std::move(u.error())) {}

Error Error::Make(std::string message, std::vector<Error> causes, int err, std::any payload) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->causes = std::move(causes);
  impl->err = err;
  impl->payload = std::move(payload);
  Error e;
  e.impl_ = std::move(impl);
  return e;
}

Error Error::New(std::string message) { return Make(std::move(message), {}, 0, {}); }

Error Error::FromErrno(std::string_view op, int err) { return FromErrnoAndPayload(op, err, {}); }

// The errno is stored beside its text, so matching never depends on the wording. With op "open
// /x", ENOENT reads "open /x: No such file or directory"; an empty op leaves just the system's
// text.
Error Error::FromErrnoAndPayload(std::string_view op, int err, std::any payload) {
  std::string text = op.empty() ? std::string(std::strerror(err))
                                : fmt::format("{}: {}", op, std::strerror(err));
  return Make(std::move(text), {}, err, std::move(payload));
}

Error Error::Sentinel(std::string message, std::initializer_list<int> errnos) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  // Kept apart from err: a sentinel's own Errno() stays 0, and this list is read when the sentinel
  // is the target of Is.
  impl->sentinel_errnos.assign(errnos.begin(), errnos.end());
  // Sentinels are globals, destroyed at exit while a thread that is still
  // ending may be copying one; one reference that is never dropped keeps the
  // value alive for the whole life of the process.
  {
    // Function-local statics are made on first use, so they are ready even for sentinels built
    // during static initialization.
    static std::mutex mu;
    static auto* kept = new std::vector<std::shared_ptr<const Impl>>();  // never freed
    std::lock_guard lock(mu);
    kept->push_back(impl);
  }
  Error e;
  e.impl_ = std::move(impl);
  return e;
}

// Causes that mean success are dropped, so the tree holds only real errors. The new node has errno
// 0; use HasErrno to find the errno of a cause.
Error Error::Wrapping(std::string message, std::vector<Error> causes) {
  std::vector<Error> kept;
  for (auto& c : causes) {
    if (c) kept.push_back(std::move(c));
  }
  return Make(std::move(message), std::move(kept), 0, {});
}

const std::string& Error::Message() const { return impl_ ? impl_->message : EmptyString(); }
int Error::Errno() const { return impl_ ? impl_->err : 0; }
const std::vector<Error>& Error::Causes() const { return impl_ ? impl_->causes : EmptyCauses(); }
const std::any* Error::Payload() const {
  if (!impl_ || !impl_->payload.has_value()) return nullptr;
  return &impl_->payload;
}
const std::vector<int>& Error::SentinelErrnos() const {
  return impl_ ? impl_->sentinel_errnos : EmptyErrnos();
}

namespace {

// Formats one argument. A verb that does not suit the argument's kind yields a visible marker
// instead of failing: the string "x" under %d gives "%!d(x)". The nested call uses 'v', which
// accepts every kind, so the recursion ends after one step.
std::string FormatOne(char verb, const FormatArg& a, std::vector<Error>* wrapped) {
  using K = FormatArg::Kind;
  switch (verb) {
    case 'w':
      if (a.kind() == K::kError) {
        if (!a.err()) return "%!w(<nil>)";
        // Errors collected here become the causes of ErrorfV's result. SprintfV passes null and
        // gets the text alone.
        if (wrapped) wrapped->push_back(a.err());
        return a.err().Message();
      }
      return "%!w(" + FormatOne('v', a, nullptr) + ")";
    case 'q':
      if (a.kind() == K::kString) return Quote(a.str());
      if (a.kind() == K::kError) return Quote(a.err().Message());
      if (a.kind() == K::kInt || a.kind() == K::kUint) {
        // %q of an integer is the quoted character.
        char32_t cp = static_cast<char32_t>(a.u());
        std::string s;
        AppendUTF8(s, cp);
        return QuoteRune(s);
      }
      return "%!q(" + FormatOne('v', a, nullptr) + ")";
    case 'd':
      if (a.kind() == K::kInt) return fmt::format("{}", a.i());
      if (a.kind() == K::kUint) return fmt::format("{}", a.u());
      return "%!d(" + FormatOne('v', a, nullptr) + ")";
    case 'x':
      if (a.kind() == K::kInt) return a.i() < 0 ? fmt::format("-{:x}", -a.i()) : fmt::format("{:x}", a.i());
      if (a.kind() == K::kUint) return fmt::format("{:x}", a.u());
      if (a.kind() == K::kString) {
        std::string out;
        // Unsigned, so that a byte above 0x7f prints as two digits and not as a negative number.
        for (unsigned char c : a.str()) out += fmt::format("{:02x}", c);
        return out;
      }
      return "%!x(" + FormatOne('v', a, nullptr) + ")";
    case 't':
      if (a.kind() == K::kBool) return a.i() ? "true" : "false";
      return "%!t(" + FormatOne('v', a, nullptr) + ")";
    case 's':
    case 'v':
    // An unknown verb is formatted like 'v'.
    default:
      switch (a.kind()) {
        case K::kString:
          return a.str();
        case K::kBool:
          return a.i() ? "true" : "false";
        case K::kInt:
          return fmt::format("{}", a.i());
        case K::kUint:
          return fmt::format("{}", a.u());
        case K::kDouble:
          return fmt::format("{}", a.d());
        case K::kError:
          return a.err() ? a.err().Message() : "<nil>";
      }
  }
  return {};
}

std::string FormatInto(std::string_view format, const std::vector<FormatArg>& args,
                       std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16);
  // Index of the next unused argument; "%%" uses none.
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is the single character after '%', with no flags or widths: "%5d" with 7 takes '5'
    // as the verb and gives "7d".
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // Too few arguments still give a message: "%d" with none becomes "%!d(MISSING)".
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    out += FormatOne(verb, args[next++], wrapped);
  }
  // Arguments left over are shown too: "a" with 1 and 2 gives "a%!(EXTRA 1 2)".
  if (next < args.size()) {
    out += "%!(EXTRA";
    for (; next < args.size(); ++next) out += " " + FormatOne('v', args[next], nullptr);
    out += ")";
  }
  return out;
}

// A node matches by SameAs or by an errno the target lists; failing both, its causes are tried in
// order.
bool IsImpl(const Error& err, const Error& target) {
  if (!err) return false;
  if (err.SameAs(target)) return true;
  // 0 means that the node carries no errno.
  if (err.Errno() != 0) {
    for (int e : target.SentinelErrnos()) {
      if (e == err.Errno()) return true;
    }
  }
  for (const auto& c : err.Causes()) {
    if (IsImpl(c, target)) return true;
  }
  return false;
}

}  // namespace

Error ErrorfV(std::string_view format, const std::vector<FormatArg>& args) {
  std::vector<Error> wrapped;
  std::string text = FormatInto(format, args, &wrapped);
  // With several %w each error becomes a cause, so Is can match any of them.
  return Error::Wrapping(std::move(text), std::move(wrapped));
}

std::string SprintfV(std::string_view format, const std::vector<FormatArg>& args) {
  return FormatInto(format, args, nullptr);
}

Error Wrap(const Error& err, std::string_view context) {
  // Success stays success, so a result can be wrapped without testing it first.
  if (!err) return Error();
  return Error::Wrapping(fmt::format("{}: {}", context, err.Message()), {err});
}

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  std::string text;
  for (const auto& e : errs) {
    if (!e) continue;
    // Tests kept and not text, since an error's message may be empty. Two errors "a" and "b" give
    // "a", a line break and "b".
    if (!kept.empty()) text.push_back('\n');
    text += e.Message();
    kept.push_back(e);
  }
  if (kept.empty()) return Error();
  return Error::Wrapping(std::move(text), std::move(kept));
}

bool Is(const Error& err, const Error& target) {
  // An empty target asks whether err is success.
  if (!target) return !err;
  return IsImpl(err, target);
}

// Errno() reads the top node alone. After Wrap an ENOSPC error has Errno() 0, yet is found here
// through its cause.
bool HasErrno(const Error& err, int errnum) {
  if (!err) return false;
  if (err.Errno() == errnum) return true;
  for (const auto& c : err.Causes()) {
    if (HasErrno(c, errnum)) return true;
  }
  return false;
}

namespace detail {
// The outermost payload of exactly this type wins, then the causes in order. The pointer leads
// into a node of the error, so it must not be used once no error holds that node.
const std::any* FindPayload(const Error& err, const std::type_info& type) {
  if (!err) return nullptr;
  if (const std::any* p = err.Payload(); p && p->type() == type) return p;
  for (const auto& c : err.Causes()) {
    if (const std::any* p = FindPayload(c, type)) return p;
  }
  return nullptr;
}
}  // namespace detail

// The shared sentinels are made before every other static object of the
// program (priority 101 comes before the default), so one that another file's
// static object wraps or copies, as ErrHTTPTimeout wraps ErrDeadlineExceeded,
// is never read before it exists: the order of two files' static objects
// otherwise depends on how they are compiled and linked.
[[gnu::init_priority(101)]] const Error ErrExist = Error::Sentinel("file already exists", {EEXIST, ENOTEMPTY});
// ENOTDIR is not listed, so a path that runs through a plain file does not match.
[[gnu::init_priority(101)]] const Error ErrNotExist = Error::Sentinel("file does not exist", {ENOENT});
[[gnu::init_priority(101)]] const Error ErrPermission = Error::Sentinel("permission denied", {EACCES, EPERM});
[[gnu::init_priority(101)]] const Error ErrInvalid = Error::Sentinel("invalid argument", {EINVAL});
// Linux gives both names the same number; POSIX allows them to differ.
[[gnu::init_priority(101)]] const Error ErrWouldBlock = Error::Sentinel("operation would block", {EAGAIN, EWOULDBLOCK});
[[gnu::init_priority(101)]] const Error ErrClosed = Error::Sentinel("use of closed file", {EBADF});
[[gnu::init_priority(101)]] const Error ErrDeadlineExceeded = Error::Sentinel("i/o timeout", {ETIMEDOUT});
// The two EOF sentinels list no errno, so only the sentinel itself, or an error that wraps it,
// matches.
[[gnu::init_priority(101)]] const Error ErrEOF = Error::Sentinel("EOF");
[[gnu::init_priority(101)]] const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");

}  // namespace base
