// Errors as values: every fallible call of ours returns a base::Error (empty
// means success) or a base::Result<T>. An error has a message, zero or more
// wrapped causes, an optional errno and an optional typed payload. Errors are
// cheap to copy (shared, immutable).
#pragma once

#include <any>
#include <cerrno>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace base {

class Error;

template <class T>
using Result = std::expected<T, Error>;

class Error {
 public:
  // The empty error: success.
  Error() = default;
  // So `return std::unexpected(err);` works in functions returning Error too.
  Error(std::unexpected<Error> u);  // NOLINT(google-explicit-constructor)

  // A plain error with the given text.
  static Error New(std::string message);
  // An error that carries the errno of a failed system call; its text is
  // "<op>: <strerror>".
  static Error FromErrno(std::string_view op, int err);
  // The same error carrying a typed payload too (base::As<T> finds it).
  template <class T>
  static Error FromErrnoWithPayload(std::string_view op, int err, T payload) {
    return FromErrnoAndPayload(op, err, std::any(std::move(payload)));
  }
  // A sentinel: an error compared by identity with base::Is. A sentinel with
  // errnos also matches any error carrying one of those errnos.
  static Error Sentinel(std::string message, std::initializer_list<int> errnos = {});
  // An error with a typed payload that base::As<T> finds.
  template <class T>
  static Error WithPayload(std::string message, T payload) {
    return Make(std::move(message), {}, 0, std::any(std::move(payload)));
  }
  // message plus causes (the causes are matchable through Is and As).
  static Error Wrapping(std::string message, std::vector<Error> causes);

  bool ok() const { return impl_ == nullptr; }
  explicit operator bool() const { return impl_ != nullptr; }

  // The full text ("" for success).
  const std::string& Message() const;
  const char* what() const { return Message().c_str(); }
  int Errno() const;
  const std::vector<Error>& Causes() const;
  const std::any* Payload() const;

  // Identity: two errors are the same error when they share one value.
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

  // Used by Is for sentinel errno matching.
  const std::vector<int>& SentinelErrnos() const;

 private:
  struct Impl {
    std::string message;
    std::vector<Error> causes;
    int err = 0;
    std::any payload;
    std::vector<int> sentinel_errnos;
  };
  static Error Make(std::string message, std::vector<Error> causes, int err, std::any payload);
  static Error FromErrnoAndPayload(std::string_view op, int err, std::any payload);
  std::shared_ptr<const Impl> impl_;
};

// printf-style formatting of an error text. Verbs: %s %v (any), %q (quoted
// string), %d (integer), %x (hex), %t (bool), %w (an Error: its text, and it
// becomes a matchable cause; several %w are allowed), %% (a percent sign).
// A %w given an empty error prints "%!w(<nil>)" and wraps nothing.
class FormatArg {
 public:
  FormatArg(const char* s) : kind_(Kind::kString), s_(s ? s : "") {}
  FormatArg(std::string_view s) : kind_(Kind::kString), s_(s) {}
  FormatArg(const std::string& s) : kind_(Kind::kString), s_(s) {}
  FormatArg(bool b) : kind_(Kind::kBool), i_(b ? 1 : 0) {}
  FormatArg(char c) : kind_(Kind::kString), s_(1, c) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  FormatArg(I i) : kind_(std::is_signed_v<I> ? Kind::kInt : Kind::kUint), i_(static_cast<long long>(i)),
                   u_(static_cast<unsigned long long>(i)) {}
  FormatArg(double d) : kind_(Kind::kDouble), d_(d) {}
  FormatArg(const Error& e) : kind_(Kind::kError), e_(e) {}

  enum class Kind { kString, kBool, kInt, kUint, kDouble, kError };
  Kind kind() const { return kind_; }
  const std::string& str() const { return s_; }
  long long i() const { return i_; }
  unsigned long long u() const { return u_; }
  double d() const { return d_; }
  const Error& err() const { return e_; }

 private:
  Kind kind_;
  std::string s_;
  long long i_ = 0;
  unsigned long long u_ = 0;
  double d_ = 0;
  Error e_;
};

Error ErrorfV(std::string_view format, const std::vector<FormatArg>& args);
// Formats like Errorf but returns the text only.
std::string SprintfV(std::string_view format, const std::vector<FormatArg>& args);

template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return ErrorfV(format, std::vector<FormatArg>{FormatArg(args)...});
}
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return SprintfV(format, std::vector<FormatArg>{FormatArg(args)...});
}

// "<context>: <err>" with err kept as the cause. An empty err stays empty.
Error Wrap(const Error& err, std::string_view context);

// Joins several errors into one whose text is their texts on separate lines
// and whose causes are all of them; empty errors are skipped; all empty gives
// the empty error.
Error Join(const std::vector<Error>& errs);

// True when err or any error it wraps (depth first) is target, or carries an
// errno that the sentinel target stands for.
bool Is(const Error& err, const Error& target);

// The first payload of type T in err's tree, or nullptr.
template <class T>
const T* As(const Error& err);

// True when err or a cause carries exactly this errno.
bool HasErrno(const Error& err, int errnum);

// Sentinels shared by everything that does I/O.
extern const Error ErrExist;           // EEXIST, ENOTEMPTY
extern const Error ErrNotExist;        // ENOENT
extern const Error ErrPermission;      // EACCES, EPERM
extern const Error ErrInvalid;         // EINVAL
extern const Error ErrWouldBlock;      // EAGAIN, EWOULDBLOCK
extern const Error ErrClosed;          // use of a closed file or connection
extern const Error ErrDeadlineExceeded;  // an I/O deadline passed (also ETIMEDOUT)
extern const Error ErrEOF;             // end of stream
extern const Error ErrUnexpectedEOF;   // end of stream in the middle of a record

// The error of a Result (empty when it holds a value).
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

namespace detail {
const std::any* FindPayload(const Error& err, const std::type_info& type);
}

template <class T>
const T* As(const Error& err) {
  const std::any* a = detail::FindPayload(err, typeid(T));
  return a ? std::any_cast<T>(a) : nullptr;
}

}  // namespace base

// Returns early with the error of an expression that yields base::Error.
#define BASE_RETURN_IF_ERROR(expr)                         \
  do {                                                     \
    ::base::Error base_err_ = (expr);                      \
    if (base_err_) return std::unexpected(std::move(base_err_)); \
  } while (0)

#define BASE_CONCAT_INNER_(a, b) a##b
#define BASE_CONCAT_(a, b) BASE_CONCAT_INNER_(a, b)

// `BASE_ASSIGN_OR_RETURN(auto x, F());` unpacks a Result or returns its error.
#define BASE_ASSIGN_OR_RETURN(lhs, expr) \
  BASE_ASSIGN_OR_RETURN_IMPL_(BASE_CONCAT_(base_res_, __LINE__), lhs, expr)
#define BASE_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)            \
  auto tmp = (expr);                                           \
  if (!tmp) return std::unexpected(std::move(tmp).error());    \
  lhs = std::move(*tmp)
