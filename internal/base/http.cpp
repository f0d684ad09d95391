// HTTPDo over libcurl's multi interface: the transfer is driven by
// curl_multi_poll with the context's done descriptor as an extra descriptor,
// so a context that ends interrupts the wait at once.
//
// libcurl is loaded with dlopen when the first request is made rather than
// linked: it brings about thirty shared libraries of its own (TLS, Kerberos,
// LDAP, SSH, ...), and loading them at every start would cost each command
// that never speaks HTTP several milliseconds.
#include "internal/base/http.h"

#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include <curl/curl.h>

#include "internal/base/base_seams.h"
#include "internal/base/text.h"
#include "internal/base/time.h"

namespace base {

const Error ErrHTTPTimeout = Error::Wrapping("http request timed out", {ErrDeadlineExceeded});
const Error ErrHTTPInvalidRequest = Error::Sentinel("invalid http request");

namespace {

// The libcurl functions this file calls, resolved from the loaded library.
struct CurlAPI {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_getdate) getdate = nullptr;
};

struct LoadedCurl {
  CurlAPI api;
  std::string error;  // empty when loaded
};

const LoadedCurl& loadCurl() {
  static const LoadedCurl loaded = [] {
    LoadedCurl out;
#ifdef __APPLE__
    const char* const names[] = {"libcurl.4.dylib", "libcurl.dylib"};
#else
    const char* const names[] = {"libcurl.so.4", "libcurl.so"};
#endif
    void* lib = nullptr;
    for (const char* name : names) {
      lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (lib) break;
    }
    if (!lib) {
      const char* why = ::dlerror();
      out.error = "http: cannot load libcurl: ";
      out.error.append(why ? why : "not found");
      return out;
    }
    bool ok = true;
    auto bind = [&](auto& fn, const char* symbol) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, symbol));
      if (!fn && ok) {
        ok = false;
        out.error = "http: libcurl lacks ";
        out.error.append(symbol);
      }
    };
    CurlAPI& a = out.api;
    bind(a.global_init, "curl_global_init");
    bind(a.easy_init, "curl_easy_init");
    bind(a.easy_cleanup, "curl_easy_cleanup");
    bind(a.easy_setopt, "curl_easy_setopt");
    bind(a.easy_getinfo, "curl_easy_getinfo");
    bind(a.easy_strerror, "curl_easy_strerror");
    bind(a.multi_init, "curl_multi_init");
    bind(a.multi_cleanup, "curl_multi_cleanup");
    bind(a.multi_add_handle, "curl_multi_add_handle");
    bind(a.multi_remove_handle, "curl_multi_remove_handle");
    bind(a.multi_perform, "curl_multi_perform");
    bind(a.multi_poll, "curl_multi_poll");
    bind(a.multi_info_read, "curl_multi_info_read");
    bind(a.multi_strerror, "curl_multi_strerror");
    bind(a.share_init, "curl_share_init");
    bind(a.share_cleanup, "curl_share_cleanup");
    bind(a.share_setopt, "curl_share_setopt");
    bind(a.slist_append, "curl_slist_append");
    bind(a.slist_free_all, "curl_slist_free_all");
    bind(a.getdate, "curl_getdate");
    if (!ok) return out;
    if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) out.error = "http: libcurl failed to initialise";
    return out;
  }();
  return loaded;
}

// The loaded library, or nullptr when it cannot be used.
const CurlAPI* curlAPI() {
  const LoadedCurl& loaded = loadCurl();
  return loaded.error.empty() ? &loaded.api : nullptr;
}

// Every use below happens after a successful curlAPI().
const CurlAPI& curl() { return loadCurl().api; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerASCII(a) == ToLowerASCII(b);
}

struct Transfer {
  HTTPResponse resp;
  size_t maxBody = 0;
  size_t maxErrorBody = 0;
  CURL* easy = nullptr;
  bool limitHit = false;
};

// The bound of the body of this answer: an error status may have its own.
size_t bodyBound(const Transfer& t) {
  if (t.maxErrorBody == 0) return t.maxBody;
  long status = 0;
  curl().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 400) return t.maxBody;
  return t.maxBody == 0 ? t.maxErrorBody : std::min(t.maxBody, t.maxErrorBody);
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t bound = bodyBound(*t);
  if (bound == 0) {
    t->resp.Body.append(data, len);
    return len;
  }
  size_t room = bound - std::min(bound, t->resp.Body.size());
  if (len <= room) {
    t->resp.Body.append(data, len);
    return len;
  }
  // Keep what fits and stop the transfer: returning a short count aborts it
  // with CURLE_WRITE_ERROR, which HTTPDo turns back into a truncated answer.
  t->resp.Body.append(data, room);
  t->resp.Truncated = true;
  t->limitHit = true;
  return room;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (HasPrefix(line, "HTTP/")) {
    // A new header block (after an interim 1xx answer): start over.
    t->resp.Headers.clear();
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  t->resp.Headers.emplace_back(std::string(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1))));
  return len;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl().easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl().multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};

Error invalid(std::string_view why) { return Errorf("%w: %s", ErrHTTPInvalidRequest, why); }

bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  return std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool validHeaderPart(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace

// The shared handle is made by the first request that uses the cache, so a
// daemon that never speaks HTTP never loads libcurl.
struct HTTPConnectionCache::Impl {
  std::once_flag made;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->locks[data].unlock(); }

  // The handle, or nullptr when it cannot be made (requests then open their
  // own connections). Called after a successful curlAPI().
  CURLSH* get() {
    std::call_once(made, [this] {
      share = curl().share_init();
      if (!share) return;
      curl().share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
      curl().share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
      curl().share_setopt(share, CURLSHOPT_USERDATA, this);
      curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
    return share;
  }
};

HTTPConnectionCache::HTTPConnectionCache() : impl_(std::make_unique<Impl>()) {}

HTTPConnectionCache::~HTTPConnectionCache() {
  if (impl_->share) curl().share_cleanup(impl_->share);
}

std::optional<std::string> HTTPResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (equalFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

Result<HTTPResponse> HTTPDo(const Context& ctx, const HTTPRequest& req) {
  if (Error err = ctx.Err()) return std::unexpected(Wrap(err, "http request"));
  std::string lowerURL = ToLowerASCII(req.URL);
  if (!HasPrefix(lowerURL, "http://") && !HasPrefix(lowerURL, "https://")) {
    return std::unexpected(invalid(Sprintf("unsupported URL %q", req.URL)));
  }
  if (!validMethod(req.Method)) return std::unexpected(invalid(Sprintf("method %q", req.Method)));
  for (const auto& [k, v] : req.Headers) {
    if (k.empty() || k.find(':') != std::string::npos || !validHeaderPart(k) || !validHeaderPart(v)) {
      return std::unexpected(invalid(Sprintf("header %q", k)));
    }
  }

  if (!curlAPI()) return std::unexpected(Error::New(loadCurl().error));
  std::unique_ptr<CURL, EasyDeleter> easy(curl().easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl().multi_init());
  if (!easy || !multi) return std::unexpected(invalid("could not create a transfer"));

  curl_slist* raw = nullptr;
  // No "Expect: 100-continue" round trip for larger bodies.
  raw = curl().slist_append(raw, "Expect:");
  for (const auto& [k, v] : req.Headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    curl_slist* next = curl().slist_append(raw, line.c_str());
    if (!next) {
      curl().slist_free_all(raw);
      return std::unexpected(invalid("out of memory"));
    }
    raw = next;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

  Transfer t;
  t.maxBody = req.MaxBodyBytes;
  t.maxErrorBody = req.MaxErrorBodyBytes;
  t.easy = easy.get();
  CURL* e = easy.get();
  bool setupOK = true;
  auto set = [&](CURLcode c) { setupOK = setupOK && c == CURLE_OK; };
  set(curl().easy_setopt(e, CURLOPT_URL, req.URL.c_str()));
  set(curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  // The certificates trusted: the request's own file alone, else the
  // environment's SSL_CERT_FILE and SSL_CERT_DIR, each in place of libcurl's
  // built-in file and folder.
  std::string caFile = req.CAFile, caDir;
  if (caFile.empty()) {
    caFile = Getenv("SSL_CERT_FILE");
    caDir = Getenv("SSL_CERT_DIR");
  }
  if (!caFile.empty()) set(curl().easy_setopt(e, CURLOPT_CAINFO, caFile.c_str()));
  if (!req.CAFile.empty()) {
    set(curl().easy_setopt(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr)));
  } else if (!caDir.empty()) {
    set(curl().easy_setopt(e, CURLOPT_CAPATH, caDir.c_str()));
  }
  // Loopback peers are never reached through a proxy (as other clients of
  // the environment's proxy settings do); the environment's own list stays.
  std::string noProxy = Getenv("NO_PROXY");
  if (noProxy.empty()) noProxy = Getenv("no_proxy");
  noProxy += std::string(noProxy.empty() ? "" : ",") + "localhost,127.0.0.1,::1";
  set(curl().easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str()));
  set(curl().easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()));
  set(curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody));
  set(curl().easy_setopt(e, CURLOPT_WRITEDATA, &t));
  set(curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader));
  set(curl().easy_setopt(e, CURLOPT_HEADERDATA, &t));
  bool sendsBody = !req.Body.empty() || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH";
  if (req.Method == "HEAD") {
    set(curl().easy_setopt(e, CURLOPT_NOBODY, 1L));
  } else if (sendsBody) {
    set(curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size())));
    set(curl().easy_setopt(e, CURLOPT_POSTFIELDS, req.Body.data()));
    if (req.Method != "POST") set(curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str()));
  } else if (req.Method != "GET") {
    set(curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str()));
  }
  if (CURLSH* share = req.Connections ? req.Connections->impl()->get() : nullptr) {
    set(curl().easy_setopt(e, CURLOPT_SHARE, share));
  }
  if (req.Timeout.count() > 0) set(curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.Timeout.count())));
  if (!setupOK) return std::unexpected(invalid("unsupported option"));

  if (curl().multi_add_handle(multi.get(), e) != CURLM_OK) {
    return std::unexpected(invalid("could not start the transfer"));
  }
  struct Remove {
    CURLM* m;
    CURL* e;
    ~Remove() { curl().multi_remove_handle(m, e); }
  } remove{multi.get(), e};

  int doneFd = ctx.DoneFd();
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl().multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) return std::unexpected(Errorf("http request failed: %s", curl().multi_strerror(mc)));
    int queued = 0;
    while (CURLMsg* msg = curl().multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (Error err = ctx.Err()) return std::unexpected(Wrap(err, "http request"));
    curl_waitfd extra{};
    extra.fd = doneFd;
    extra.events = CURL_WAIT_POLLIN;
    mc = curl().multi_poll(multi.get(), doneFd >= 0 ? &extra : nullptr, doneFd >= 0 ? 1 : 0, 1000, nullptr);
    if (mc != CURLM_OK) return std::unexpected(Errorf("http request failed: %s", curl().multi_strerror(mc)));
    if (Error err = ctx.Err()) return std::unexpected(Wrap(err, "http request"));
  }

  if (result == CURLE_WRITE_ERROR && t.limitHit) result = CURLE_OK;
  if (result == CURLE_OPERATION_TIMEDOUT) return std::unexpected(ErrHTTPTimeout);
  if (result != CURLE_OK) return std::unexpected(Errorf("http request failed: %s", curl().easy_strerror(result)));
  long status = 0;
  curl().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.resp.Status = static_cast<int>(status);
  return std::move(t.resp);
}

HTTPClient::HTTPClient(std::chrono::milliseconds timeout, HTTPClientReuse reuse) : timeout_(timeout) {
  if (reuse == HTTPClientReuse::kConnections) connections_ = std::make_shared<HTTPConnectionCache>();
}

Result<HTTPResponse> HTTPClient::Do(const Context& ctx, const HTTPRequest& req) {
  bool timed = req.Timeout.count() <= 0 && timeout_.count() > 0;
  bool cached = connections_ && req.Connections == nullptr;
  if (!timed && !cached) return HTTPDo(ctx, req);
  HTTPRequest r = req;
  if (timed) r.Timeout = timeout_;
  if (cached) r.Connections = connections_.get();
  return HTTPDo(ctx, r);
}

std::chrono::nanoseconds ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  std::string_view v = TrimSpace(value);
  if (v.empty()) return {};
  bool digits = true;
  size_t start = (v.front() == '-' || v.front() == '+') ? 1 : 0;
  for (size_t i = start; i < v.size(); ++i) digits = digits && v[i] >= '0' && v[i] <= '9';
  // A wait longer than nanoseconds can count (about 292 years) is refused
  // rather than overflowed, as is any other wait that makes no sense.
  constexpr int64_t kMaxSeconds = std::chrono::nanoseconds::max().count() / 1'000'000'000;
  if (digits && start < v.size()) {
    if (v.front() == '-') return {};
    if (v.size() - start > 12) return {};
    int64_t n = std::stoll(std::string(v.substr(start)));
    if (n > kMaxSeconds) return {};
    return n > 0 ? std::chrono::nanoseconds(std::chrono::seconds(n)) : std::chrono::nanoseconds{};
  }
  // An HTTP date, in any of its three forms (libcurl's date parser), counted
  // in whole seconds from now before anything is converted: a date far
  // beyond what a time point holds must not overflow.
  if (!curlAPI()) return {};
  time_t secs = curl().getdate(std::string(v).c_str(), nullptr);
  if (secs == -1) return {};
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  const auto nowSeconds = std::chrono::floor<std::chrono::seconds>(since);
  if (static_cast<int64_t>(secs) <= nowSeconds.count()) return {};
  const int64_t ahead = static_cast<int64_t>(secs) - nowSeconds.count();
  if (ahead > kMaxSeconds) return {};
  return std::chrono::nanoseconds(std::chrono::seconds(ahead)) - (since - nowSeconds);
}

}  // namespace base
