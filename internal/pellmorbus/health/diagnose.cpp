#include "internal/pellmorbus/health/diagnose.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <istream>
#include <optional>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/disk_state.h"
#include "internal/base/base_seams.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/user_named_file.h"
#include "internal/base/path.h"
#include "internal/base/time.h"
#include "internal/base/sys.h"
#include "internal/base/temp_dir.h"
#include "internal/base/text.h"
#include "internal/base/visible_text.h"
#include "internal/base/url.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/version.h"

namespace pellmorbus {
namespace {

constexpr std::chrono::seconds kDiagnoseUploadTimeout{30};
constexpr int kDiagnoseMaxRedirects = 10;
// How much of a file is read into memory at a time while it is packed or
// copied.
constexpr size_t kDiagnoseCopyChunk = 256 * 1024;
// Numbered names tried for a default-named bundle before giving up.
constexpr int kDiagnoseBundleNameTries = 1000;
// How much of the newest part of a log is packed alone to learn how well
// the log compresses.
constexpr uint64_t kDiagnoseRatioSample = 4 * 1024 * 1024;
// The share of the learned ratio that a cut counts on, and the part of the
// bound it leaves free: the older part of a log may compress a little worse.
constexpr double kDiagnoseRatioMargin = 0.9;
constexpr uint64_t kDiagnoseBoundSlack = 64 * 1024;
constexpr uint64_t kDiagnoseTarBlock = 512;

// The working copies of the history snapshot lie in a private folder of
// the home (they hold what the home holds, the control capabilities of the
// first copy included, and never leave it), named with this prefix. The
// folder is locked while its run works in it: one that no run holds is what
// a run that was killed left, which the next run removes.
constexpr std::string_view kDiagnoseHistoryWorkPrefix = "diagnostics-history-";

// A folder is made and locked in two steps, and the removal of the folders
// no run holds looks at each in two steps too: both hold the parent folder
// locked (flock) meanwhile, so that no removal finds a folder just made and
// not yet locked, which it would take for a killed run's. Each holds it for
// a moment only.
base::Result<base::Fd> diagnoseLockWorkParent(const std::string& parent) {
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(parent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  BASE_RETURN_IF_ERROR(base::Flock(fd.get(), base::LockKind::kExclusive, false));
  return fd;
}

// A private folder below a home, removed with everything in it when the
// object goes away, and locked (flock) as long as it exists.
class diagnoseWorkDir {
 public:
  diagnoseWorkDir() = default;
  diagnoseWorkDir(const diagnoseWorkDir&) = delete;
  diagnoseWorkDir& operator=(const diagnoseWorkDir&) = delete;
  ~diagnoseWorkDir() {
    if (!path_.empty()) (void)base::RemoveAll(path_);
  }
  base::Error Create(const std::string& parent) {
    BASE_ASSIGN_OR_RETURN(base::Fd held, diagnoseLockWorkParent(parent));
    std::string templ = base::filepath::Join(parent, std::string(kDiagnoseHistoryWorkPrefix) + "XXXXXX");
    if (::mkdtemp(templ.data()) == nullptr) return base::PathError("mkdtemp", templ, errno);
    path_ = templ;
    BASE_ASSIGN_OR_RETURN(lock_, base::Open(path_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return base::Flock(lock_.get(), base::LockKind::kExclusive, true);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  base::Fd lock_;
};

// Removes the working folders of the history snapshot below home that no
// run holds: those of runs that were killed while they copied the store.
void diagnoseRemoveLeftWorkDirs(const std::string& home) {
  auto held = diagnoseLockWorkParent(home);
  if (!held) return;
  auto entries = base::ReadDir(home);
  if (!entries) return;
  for (const base::DirEntry& e : *entries) {
    if (!e.IsDir() || !e.name.starts_with(kDiagnoseHistoryWorkPrefix)) continue;
    const std::string path = base::filepath::Join(home, e.name);
    auto dir = base::Open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!dir) continue;
    // Held: a run works in it now.
    if (base::Flock(dir->get(), base::LockKind::kExclusive, true)) continue;
    (void)base::RemoveAll(path);
  }
}

// The local time of t as the C library's zone gives it.
struct tm diagnoseLocalTime(base::TimePoint t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  return tm;
}

std::string diagnoseLocalRFC3339(base::TimePoint t) {
  struct tm tm = diagnoseLocalTime(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

bool diagnoseIsSafeNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

std::string_view diagnoseTrimDotsAndHyphens(std::string_view s) {
  while (!s.empty() && (s.front() == '.' || s.front() == '-')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '.' || s.back() == '-')) s.remove_suffix(1);
  return s;
}

base::Error diagnoseSecure(const std::string& path, mode_t mode, std::string_view what) {
  if (base::Error err = base::Chmod(path, mode)) return base::Errorf("%s: %w", what, err);
  return {};
}

// A file URI of the path: "%", "?" and "#" (and bytes outside printable
// ASCII) are escaped so they stay part of the path.
std::string diagnoseFileURI(const std::string& path, std::string_view mode) {
  std::string p = path;
  if (p.size() > 1 && p[1] == ':') p = "/" + p;
  std::string out = "file:";
  for (unsigned char c : p) {
    if (c == '%' || c == '?' || c == '#' || c <= 0x20 || c >= 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += "?mode=";
  out += mode;
  out += "&_pragma=busy_timeout%3D5000";
  return out;
}

// Whether the schema holds a table of that name.
base::Result<bool> diagnoseHasTable(base::sqlite::Database& db, std::string_view name) {
  BASE_ASSIGN_OR_RETURN(base::sqlite::Statement st,
                        db.Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {name}));
  BASE_ASSIGN_OR_RETURN(bool row, st.Step());
  return row;
}

// Closes db and joins the close error to err (err wins).
base::Error diagnoseCloseAfter(base::sqlite::Database& db, base::Error err) {
  (void)db.Close();
  return err;
}

// VACUUM INTO target, then closes db; each step's error is named by its text
// (vacuumStep, closeStep).
base::Error diagnoseVacuumIntoAndClose(base::sqlite::Database& db, const std::string& target,
                                       std::string_view vacuumStep, std::string_view closeStep) {
  if (auto r = db.Exec("VACUUM INTO ?", {target}); !r) {
    return diagnoseCloseAfter(db, base::Errorf("%s: %w", vacuumStep, r.error()));
  }
  if (base::Error err = db.Close()) return base::Errorf("%s: %w", closeStep, err);
  return {};
}

// Where an archive goes: a file, or nowhere when it is only measured; the
// bytes handed in (tar headers and bodies) and written out so far, and an
// optional limit on what is written.
struct diagnoseArchiveSink {
  int fd = -1;  // -1: only counted
  uint64_t limit = 0;  // 0: none
  uint64_t fed = 0;
  uint64_t written = 0;
  bool over = false;
  base::Error err;
};

la_ssize_t diagnoseArchiveWrite(struct archive*, void* data, const void* buf, size_t n) {
  auto* sink = static_cast<diagnoseArchiveSink*>(data);
  if (sink->limit > 0 && sink->written + n > sink->limit) {
    sink->over = true;
    return -1;
  }
  if (sink->fd >= 0) {
    if (base::Error err = base::WriteAll(sink->fd, std::string_view(static_cast<const char*>(buf), n))) {
      sink->err = base::WithDiskState(err, base::TempRoot());
      return -1;
    }
  }
  sink->written += n;
  return static_cast<la_ssize_t>(n);
}

base::Error diagnoseArchiveError(struct archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return base::Errorf("%s: %s", what, msg ? msg : "archive error");
}

bool diagnoseIsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// An archive that would pass the limit of its sink.
const base::Error kDiagnoseArchiveOverLimit = base::Error::Sentinel("diagnostics archive passes its limit");

base::Error diagnoseBundleTooLarge() { return base::Errorf("bundle exceeds %d bytes", kDiagnoseUploadMaxBytes); }

// The failure of an archive step: the sink's own (the limit, a write error)
// when it had one, else libarchive's.
base::Error diagnoseSinkOrArchiveError(struct archive* a, const diagnoseArchiveSink& sink, std::string_view what) {
  if (sink.over) return kDiagnoseArchiveOverLimit;
  if (sink.err) return sink.err;
  return diagnoseArchiveError(a, what);
}

// Reads n bytes of fd from off into buf (fewer only at the end of the file).
base::Result<size_t> diagnosePread(int fd, char* buf, size_t n, uint64_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(base::Error::FromErrno("read", errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// The member's bytes from its file into the archive, a chunk at a time.
base::Error diagnosePackFile(struct archive* a, diagnoseArchiveSink& sink, const bundleEntry& e,
                             std::vector<char>& buf) {
  uint64_t off = e.Offset;
  const uint64_t end = e.SourceSize;
  while (off < end) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - off));
    auto n = diagnosePread(e.File->get(), buf.data(), want, off);
    if (!n) return base::Errorf("read %s: %w", e.Name, n.error());
    if (*n < want) return base::Errorf("read %s: the file got shorter while it was read", e.Name);
    for (size_t done = 0; done < *n;) {
      la_ssize_t w = archive_write_data(a, buf.data() + done, *n - done);
      if (w < 0) return diagnoseSinkOrArchiveError(a, sink, "write tar body " + e.Name);
      done += static_cast<size_t>(w);
      sink.fed += static_cast<uint64_t>(w);
    }
    off += *n;
  }
  return {};
}

// A gzip stream over a tar stream into sink: every member a regular file of
// mode 0600 with one modification time, owner fields zero; the archive's
// length. With the sink's limit, an archive that would pass it stops there
// (kDiagnoseArchiveOverLimit).
base::Result<uint64_t> writeTarGz(const std::vector<bundleEntry>& entries, diagnoseArchiveSink& sink) {
  struct archive* a = archive_write_new();
  if (a == nullptr) return std::unexpected(base::Errorf("create archive writer"));
  struct archiveCloser {
    struct archive* a;
    ~archiveCloser() { archive_write_free(a); }
  } closer{a};
  if (archive_write_set_format_ustar(a) != ARCHIVE_OK) return std::unexpected(diagnoseArchiveError(a, "tar format"));
  if (archive_write_add_filter_gzip(a) != ARCHIVE_OK) return std::unexpected(diagnoseArchiveError(a, "gzip filter"));
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open2(a, &sink, nullptr, diagnoseArchiveWrite, nullptr, nullptr) != ARCHIVE_OK) {
    return std::unexpected(diagnoseSinkOrArchiveError(a, sink, "open archive"));
  }
  const time_t mtime = std::chrono::system_clock::to_time_t(
      std::chrono::round<std::chrono::seconds>(base::Now()));
  std::vector<char> buf;
  for (const bundleEntry& e : entries) {
    const uint64_t size = e.MemberSize();
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.Name.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0600);
    archive_entry_set_mtime(entry, mtime, 0);
    int rc = archive_write_header(a, entry);
    archive_entry_free(entry);
    if (rc != ARCHIVE_OK) return std::unexpected(diagnoseSinkOrArchiveError(a, sink, "write tar header " + e.Name));
    sink.fed += kDiagnoseTarBlock;
    if (e.File) {
      if (buf.empty()) buf.resize(kDiagnoseCopyChunk);
      BASE_RETURN_IF_ERROR(diagnosePackFile(a, sink, e, buf));
      continue;
    }
    size_t off = 0;
    while (off < e.Body.size()) {
      la_ssize_t n = archive_write_data(a, e.Body.data() + off, e.Body.size() - off);
      if (n < 0) return std::unexpected(diagnoseSinkOrArchiveError(a, sink, "write tar body " + e.Name));
      off += static_cast<size_t>(n);
      sink.fed += static_cast<uint64_t>(n);
    }
  }
  if (archive_write_close(a) != ARCHIVE_OK) {
    return std::unexpected(diagnoseSinkOrArchiveError(a, sink, "close archive"));
  }
  return sink.written;
}

// What a member takes of a tar stream: its header and its body padded to
// whole blocks.
uint64_t diagnoseTarFootprint(uint64_t size) { return kDiagnoseTarBlock + (size + kDiagnoseTarBlock - 1) / kDiagnoseTarBlock * kDiagnoseTarBlock; }

// An upper bound of the gzip stream over n bytes: deflate stores what it
// cannot shrink at a few bytes a block, and the wrapper adds a few more.
uint64_t diagnoseGzipBound(uint64_t n) { return n + n / 1024 + 1024; }

// The most bytes of tar whose gzip stream stays within bound for sure.
uint64_t diagnoseTarWithin(uint64_t bound) { return bound <= 1024 ? 0 : (bound - 1024) / 1025 * 1024; }

// How many bytes of the log one byte of archive holds, from its newest part
// packed alone; never below 1.
base::Result<double> diagnoseLogRatio(const bundleEntry& log) {
  bundleEntry sample = log;
  sample.Offset = log.SourceSize - std::min(log.SourceSize, kDiagnoseRatioSample);
  if (sample.MemberSize() == 0) return 1.0;
  diagnoseArchiveSink measure;
  BASE_ASSIGN_OR_RETURN(uint64_t packed, writeTarGz({sample}, measure));
  return std::max(1.0, static_cast<double>(sample.MemberSize()) / static_cast<double>(std::max<uint64_t>(packed, 1)));
}

// Shares budget among the logs as evenly as their lengths allow: a log costs
// its length over its ratio, one that costs less than an even share of what
// is left is taken whole and leaves the rest to the others. The length each
// may keep.
std::vector<uint64_t> diagnoseShareLogs(const std::vector<uint64_t>& sizes, const std::vector<double>& ratios,
                                        double budget) {
  std::vector<size_t> order(sizes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return static_cast<double>(sizes[a]) / ratios[a] < static_cast<double>(sizes[b]) / ratios[b];
  });
  std::vector<uint64_t> keep(sizes.size(), 0);
  size_t left = order.size();
  for (size_t i : order) {
    const double share = std::max(0.0, budget) / static_cast<double>(left--);
    const double cost = static_cast<double>(sizes[i]) / ratios[i];
    if (cost <= share) {
      keep[i] = sizes[i];
      budget -= cost;
    } else {
      keep[i] = std::min<uint64_t>(sizes[i], static_cast<uint64_t>(share * ratios[i]));
      budget -= share;
    }
  }
  return keep;
}

// The first offset from pos on where a line of the file begins (pos itself
// when the byte before it ends a line); end when no line begins before it.
base::Result<uint64_t> diagnoseLineStart(const bundleEntry& log, uint64_t pos) {
  const uint64_t end = log.SourceSize;
  if (pos == 0 || pos >= end) return std::min(pos, end);
  std::vector<char> buf(64 * 1024);
  for (uint64_t off = pos - 1; off < end;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - off));
    auto n = diagnosePread(log.File->get(), buf.data(), want, off);
    if (!n) return std::unexpected(base::Errorf("read %s: %w", log.Name, n.error()));
    if (*n == 0) break;
    const char* nl = static_cast<const char*>(std::memchr(buf.data(), '\n', *n));
    if (nl != nullptr) return off + static_cast<uint64_t>(nl - buf.data()) + 1;
    off += *n;
  }
  return end;
}

// Keeps the newest keep[i] bytes (at most) of each log, from where a line
// begins.
base::Error diagnoseCutLogs(std::vector<bundleEntry*>& logs, const std::vector<uint64_t>& keep) {
  for (size_t i = 0; i < logs.size(); ++i) {
    bundleEntry& log = *logs[i];
    uint64_t start = 0;
    if (keep[i] < log.SourceSize) {
      BASE_ASSIGN_OR_RETURN(start, diagnoseLineStart(log, log.SourceSize - keep[i]));
    }
    log.Offset = start;
  }
  return {};
}

// A private file for the archive in the system's temporary directory that
// has no name: nothing is left behind, however the command ends. Where the
// system cannot make a nameless file (macOS, or a file system without
// O_TMPFILE) its name is removed at once, which leaves a file only to a
// kill between the two calls.
base::Result<std::shared_ptr<base::Fd>> diagnoseArchiveFile() {
#ifdef O_TMPFILE
  auto nameless = base::Open(base::TempRoot(), O_TMPFILE | O_RDWR, 0600);
  if (nameless) return std::make_shared<base::Fd>(std::move(*nameless));
  if (!base::HasErrno(nameless.error(), EOPNOTSUPP) && !base::HasErrno(nameless.error(), EISDIR) &&
      !base::HasErrno(nameless.error(), EINVAL)) {
    return std::unexpected(base::Errorf("create bundle file: %w", nameless.error()));
  }
#endif
  std::string templ = base::filepath::Join(base::TempRoot(), "pellmor-diagnose-XXXXXX");
  int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::Errorf("create bundle file: %w", base::PathError("mkstemp", templ, errno)));
  auto file = std::make_shared<base::Fd>(fd);
  if (::unlink(templ.c_str()) != 0) {
    return std::unexpected(base::Errorf("create bundle file: %w", base::PathError("unlink", templ, errno)));
  }
  return file;
}

// The archive of entries in file, the logs cut to what fits the upload's
// bound; entries ends as it was packed (system.json's text included).
base::Result<uint64_t> diagnosePackWithinBound(std::vector<bundleEntry>& entries, const nlohmann::json& info,
                                               int file) {
  std::vector<bundleEntry*> logs;
  for (bundleEntry& e : entries) {
    if (e.Tail && e.File) logs.push_back(&e);
  }
  // What the members besides the logs take, counted as if they did not
  // shrink at all (system.json at its widest: every log left out whole),
  // the logs' headers and paddings, and the end of the archive.
  std::vector<bundleEntry> widest = entries;
  for (bundleEntry& e : widest) {
    if (e.Tail) e.Offset = e.SourceSize;
  }
  uint64_t fixed = 2 * kDiagnoseTarBlock;
  uint64_t logBytes = 0;
  for (const bundleEntry& e : entries) {
    if (e.Tail && e.File) {
      fixed += 2 * kDiagnoseTarBlock;
      logBytes += e.SourceSize;
    } else if (e.Name == "system.json") {
      fixed += diagnoseTarFootprint(writeSystemInfo(info, widest).size());
    } else {
      fixed += diagnoseTarFootprint(e.MemberSize());
    }
  }
  std::vector<uint64_t> sizes;
  for (const bundleEntry* e : logs) sizes.push_back(e->SourceSize);
  auto pack = [&](uint64_t limit) -> base::Result<diagnoseArchiveSink> {
    for (bundleEntry& e : entries) {
      if (e.Name == "system.json" && !e.File) e.Body = writeSystemInfo(info, entries);
    }
    if (::ftruncate(file, 0) != 0 || ::lseek(file, 0, SEEK_SET) != 0) {
      return std::unexpected(base::Errorf("write bundle: %w", base::Error::FromErrno("truncate", errno)));
    }
    diagnoseArchiveSink sink{.fd = file, .limit = limit};
    auto packed = writeTarGz(entries, sink);
    if (!packed && !base::Is(packed.error(), kDiagnoseArchiveOverLimit)) return std::unexpected(packed.error());
    return sink;
  };
  const uint64_t bound = kDiagnoseUploadMaxBytes;
  // Whole logs that fit for sure are packed as they are.
  const uint64_t sure = diagnoseTarWithin(bound);
  if (logs.empty() || fixed + logBytes <= sure) {
    BASE_ASSIGN_OR_RETURN(diagnoseArchiveSink sink, pack(0));
    return sink.written;
  }
  if (fixed >= sure) {
    // The other members, counted at their raw size, leave no room within
    // what fits for sure (a large history or attachment). That count is a
    // conservative bound: they may still shrink (a history snapshot often
    // does), so the bundle may or may not pass the upload's bound; it is not
    // measured here. The logs keep what would fit the bound by themselves,
    // counted byte for byte, so that the bundle still holds their newest
    // lines and the logs' part of it stays bounded.
    const uint64_t logsAlone = 2 * kDiagnoseTarBlock * (1 + logs.size());
    BASE_RETURN_IF_ERROR(diagnoseCutLogs(
        logs, diagnoseShareLogs(sizes, std::vector<double>(logs.size(), 1.0), static_cast<double>(sure - logsAlone))));
    BASE_ASSIGN_OR_RETURN(diagnoseArchiveSink sink, pack(0));
    return sink.written;
  }
  // Otherwise each log keeps what its ratio says fits, packed against the
  // bound; an archive that passes it is packed again with the ratio it
  // showed, and then with none at all (every log byte counted as one byte
  // of archive), which fits for sure.
  std::vector<double> ratios;
  for (const bundleEntry* e : logs) {
    BASE_ASSIGN_OR_RETURN(double r, diagnoseLogRatio(*e));
    ratios.push_back(r);
  }
  const double estimated = static_cast<double>(bound) - static_cast<double>(kDiagnoseBoundSlack) -
                           static_cast<double>(diagnoseGzipBound(fixed));
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<double> counted;
    for (double r : ratios) counted.push_back(std::max(1.0, r * kDiagnoseRatioMargin));
    BASE_RETURN_IF_ERROR(diagnoseCutLogs(logs, diagnoseShareLogs(sizes, counted, estimated)));
    BASE_ASSIGN_OR_RETURN(diagnoseArchiveSink sink, pack(bound));
    if (!sink.over) return sink.written;
    const double shown = static_cast<double>(sink.fed) / static_cast<double>(std::max<uint64_t>(sink.written, 1));
    for (double& r : ratios) r = std::min(r, shown);
  }
  BASE_RETURN_IF_ERROR(diagnoseCutLogs(
      logs, diagnoseShareLogs(sizes, std::vector<double>(logs.size(), 1.0), static_cast<double>(sure - fixed))));
  BASE_ASSIGN_OR_RETURN(diagnoseArchiveSink sink, pack(0));
  return sink.written;
}

}  // namespace

std::string_view diagnoseBuildOS() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string_view diagnoseBuildArch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

base::Result<base::sqlite::Database> openDiagnoseSQLite(const std::string& path, std::string_view mode) {
  base::sqlite::OpenOptions opts;
  opts.create = false;
  opts.read_only = mode == "ro";
  opts.uri = true;
  opts.busy_timeout = std::chrono::milliseconds(5000);
  return base::sqlite::Database::Open(diagnoseFileURI(path, mode), opts);
}

base::Result<diagnoseHistorySnapshot> sanitizedDiagnoseHistory(const std::string& storePath,
                                                               const std::string& workRoot) {
  auto st = base::StatPath(storePath);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return diagnoseHistorySnapshot{};
    return std::unexpected(base::Errorf("stat bus/history.sqlite: %w", st.error()));
  }
  diagnoseWorkDir tmp;
  if (base::Error err = tmp.Create(workRoot)) {
    return std::unexpected(base::Errorf("create private history snapshot directory: %w", err));
  }
  if (base::Error err = base::Chmod(tmp.Path(), 0700)) {
    return std::unexpected(base::Errorf("secure history snapshot directory: %w", err));
  }
  const std::string withCaps = base::filepath::Join(tmp.Path(), "history-with-capabilities.sqlite");
  const std::string sanitized = base::filepath::Join(tmp.Path(), "history.sqlite");
  {
    // Opened as a store is for a change: a store that cannot be trusted is
    // not copied (its connection would write its -wal back into it).
    auto live = pellmorbus::OpenSQLiteFileToChange(storePath, false);
    if (!live && pellmorbus::StoreFileUnreadable(live.error())) {
      return std::unexpected(base::Errorf(
          "snapshot bus/history.sqlite: the Pellmor store %s cannot be opened: %w (`pellmor status` names its mend); "
          "run diagnose without --include-history",
          storePath, live.error()));
    }
    if (!live) return std::unexpected(base::Errorf("open bus/history.sqlite for snapshot: %w", live.error()));
    BASE_RETURN_IF_ERROR(diagnoseVacuumIntoAndClose(*live, withCaps, "snapshot bus/history.sqlite",
                                                    "close bus/history.sqlite snapshot source"));
  }
  if (base::Error err = diagnoseSecure(withCaps, 0600, "secure temporary history snapshot")) {
    return std::unexpected(err);
  }
  {
    auto copy = openDiagnoseSQLite(withCaps, "rw");
    if (!copy) return std::unexpected(base::Errorf("open temporary history snapshot: %w", copy.error()));
    auto has = diagnoseHasTable(*copy, "codex_listen_bindings");
    if (!has) {
      return std::unexpected(diagnoseCloseAfter(*copy, base::Errorf("inspect temporary history snapshot: %w", has.error())));
    }
    if (*has) {
      if (auto r = copy->Exec("UPDATE codex_listen_bindings SET current_attempt_id = ''"); !r) {
        return std::unexpected(diagnoseCloseAfter(
            *copy, base::Errorf("exclude local control capabilities from history snapshot: %w", r.error())));
      }
      if (auto r = copy->Exec("DELETE FROM codex_listen_attempts"); !r) {
        return std::unexpected(diagnoseCloseAfter(
            *copy, base::Errorf("exclude Codex delivery selectors from history snapshot: %w", r.error())));
      }
    }
    BASE_RETURN_IF_ERROR(diagnoseVacuumIntoAndClose(*copy, sanitized, "rewrite sanitized history snapshot",
                                                    "close sanitized history source"));
  }
  // The copy that still holds the capabilities goes at once.
  (void)base::Unlink(withCaps);
  if (base::Error err = diagnoseSecure(sanitized, 0600, "secure sanitized history snapshot")) {
    return std::unexpected(err);
  }
  // Kept open, it stays readable once the directory is gone.
  auto fd = base::Open(sanitized, O_RDONLY);
  if (!fd) return std::unexpected(base::Errorf("read sanitized history snapshot: %w", fd.error()));
  auto copied = base::Fstat(fd->get());
  if (!copied) return std::unexpected(base::Errorf("read sanitized history snapshot: %w", copied.error()));
  return diagnoseHistorySnapshot{.File = std::make_shared<base::Fd>(std::move(*fd)),
                                 .Size = static_cast<uint64_t>(copied->size),
                                 .Existed = true};
}

std::string sanitizeDiagnoseAttachmentName(std::string_view name) {
  name = base::TrimSpace(name);
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out += diagnoseIsSafeNameByte(c) ? static_cast<char>(c) : '-';
      ++i;
      continue;
    }
    base::DecodedRune r = base::DecodeRune(name, i);
    out += '-';
    i += r.width > 0 ? r.width : 1;
  }
  std::string trimmed(diagnoseTrimDotsAndHyphens(out));
  if (trimmed.size() > 80) trimmed = std::string(diagnoseTrimDotsAndHyphens(std::string_view(trimmed).substr(0, 80)));
  return trimmed;
}

base::Result<diagnoseAttachment> diagnoseAttachmentEntry(const std::string& path, size_t index) {
  std::string abs = base::filepath::Clean(path);
  if (!base::filepath::IsAbs(abs)) {
    auto wd = Getwd();
    if (!wd) return std::unexpected(base::Errorf("resolve include-file: %w", wd.error()));
    abs = base::filepath::Join(*wd, abs);
  }
  auto st = base::StatPath(abs);
  if (!st) return std::unexpected(base::Errorf("read include-file: %w", st.error()));
  if (st->IsDir()) return std::unexpected(base::Errorf("include-file must be a file, not a directory"));
  if (!st->IsRegular()) return std::unexpected(base::Errorf("include-file %s is not a regular file", abs));
  std::string name = sanitizeDiagnoseAttachmentName(base::filepath::Base(abs));
  if (name.empty()) name = "attachment.txt";
  if (index > 0) name = fmt::format("{:02d}-{}", index + 1, name);
  return diagnoseAttachment{.Name = "attachments/" + name, .Source = abs};
}

base::Result<std::vector<bundleEntry>> materializeEntries(std::vector<bundleEntry> entries) {
  std::vector<bundleEntry> out;
  out.reserve(entries.size());
  for (bundleEntry& e : entries) {
    if (e.File || !e.Body.empty() || e.Source.empty()) {
      out.push_back(std::move(e));
      continue;
    }
    // Never blocks: a file swapped for a FIFO since it was checked is
    // refused, not waited on.
    auto file = base::OpenUserNamedFile(e.Source);
    if (!file) {
      if (e.Optional && base::Is(file.error(), base::ErrNotExist)) continue;
      return std::unexpected(base::Errorf("read %s: %w", e.Name, file.error()));
    }
    e.File = std::make_shared<base::Fd>(std::move(file->fd));
    e.SourceSize = static_cast<uint64_t>(file->stat.size);
    e.Offset = 0;
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<nlohmann::json> collectSystemInfo(const base::Context& ctx, bool includeHistory, const Paths& paths) {
  bool storeInitialized = true;
  if (auto st = base::StatPath(paths.History); !st && base::Is(st.error(), base::ErrNotExist)) {
    storeInitialized = false;
  }
  AgentProfilesLoad load = LoadAgentProfilesWithAliases(ctx, DefaultBaseURL(), paths);
  nlohmann::json profiles = nlohmann::json::array();
  for (const auto& [handle, profile] : load.Profiles) {  // sorted by handle
    profiles.push_back({{"base_url", profile.BaseURL}, {"handle", handle}});
  }
  nlohmann::json errors = nlohmann::json::array();
  for (const ProfileReloadError& e : load.Errors) errors.push_back({{"code", e.Code}, {"message", e.Message}});
  nlohmann::json info = {
      {"arch", diagnoseBuildArch()},
      {"cli_version", Version()},
      {"collected_at", diagnoseLocalRFC3339(base::Now())},
      {"compiler", fmt::format("gcc {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__)},
      {"home", paths.Home},
      {"include_history", includeHistory},
      {"os", diagnoseBuildOS()},
      {"profile_errors", errors},
      {"profiles", profiles},
      {"protocol_version", 1},
      {"store_initialized", storeInitialized},
  };
#if defined(__clang__)
  info["compiler"] = fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#endif
  return info;
}

std::string writeSystemInfo(nlohmann::json info, const std::vector<bundleEntry>& entries) {
  nlohmann::json leftOut = nlohmann::json::object();
  for (const bundleEntry& e : entries) {
    if (e.Tail && e.File) leftOut[e.Name] = e.Offset;
  }
  info["log_bytes_left_out"] = std::move(leftOut);
  return base::JSONIndent(info);
}

base::Result<diagnoseBundle> buildDiagnoseBundle(const base::Context& ctx, bool includeHistory,
                                                 const std::vector<std::string>& attachments,
                                                 const Paths& paths) {
  diagnoseRemoveLeftWorkDirs(paths.Home);
  std::vector<bundleEntry> entries;
  for (const char* log : {"pellmord.jsonl", "pellmord.out.log", "pellmord.err.log"}) {
    entries.push_back({.Name = std::string("logs/") + log,
                       .Source = base::filepath::Join(paths.Logs, log),
                       .Optional = true,
                       .Tail = true});
  }
  if (includeHistory) {
    BASE_ASSIGN_OR_RETURN(diagnoseHistorySnapshot snap, sanitizedDiagnoseHistory(paths.History, paths.Home));
    if (snap.Existed) {
      entries.push_back(
          {.Name = "bus/history.sqlite", .File = snap.File, .SourceSize = snap.Size});
    }
  }
  for (size_t i = 0; i < attachments.size(); ++i) {
    BASE_ASSIGN_OR_RETURN(diagnoseAttachment att, diagnoseAttachmentEntry(attachments[i], i));
    entries.push_back({.Name = std::move(att.Name), .Source = std::move(att.Source)});
  }
  BASE_ASSIGN_OR_RETURN(nlohmann::json info, collectSystemInfo(ctx, includeHistory, paths));
  // Its text, which says what was left out of the logs, is written once
  // the logs are cut.
  entries.push_back({.Name = "system.json"});
  BASE_ASSIGN_OR_RETURN(std::vector<bundleEntry> materialized, materializeEntries(std::move(entries)));
  BASE_ASSIGN_OR_RETURN(std::shared_ptr<base::Fd> file, diagnoseArchiveFile());
  BASE_ASSIGN_OR_RETURN(uint64_t size, diagnosePackWithinBound(materialized, info, file->get()));
  return diagnoseBundle{.Archive = std::move(file), .ArchiveSize = size, .Entries = std::move(materialized)};
}

base::Result<std::string> writeDiagnoseBundle(std::string_view output, int archiveFd, uint64_t size,
                                              const Paths& paths) {
  std::string path;
  std::optional<base::Fd> opened;
  if (!output.empty()) {
    path = std::string(output);
    auto fd = base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd) return std::unexpected(base::WithDiskState(fd.error(), path));
    opened = std::move(*fd);
  } else {
    std::string dir = base::filepath::Join(paths.Home, "diagnostics");
    if (base::Error err = base::MkdirAll(dir, 0700)) {
      return std::unexpected(base::WithDiskState(base::Errorf("create diagnostics dir: %w", err), dir));
    }
    // A folder already private is not written (a read-only disk refuses
    // even a chmod that changes nothing).
    if (auto st = base::StatPath(dir); !st || st->Perm() != 0700) {
      if (base::Error err = base::Chmod(dir, 0700)) return std::unexpected(base::WithDiskState(err, dir));
    }
    struct tm tm = diagnoseLocalTime(base::Now());
    const std::string stem = fmt::format("pellmor-diagnose-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", tm.tm_year + 1900,
                                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // Runs finishing in the same second each keep their own bundle: the
    // name is taken only when it is free, else the next numbered one.
    for (int n = 1; !opened; ++n) {
      path = base::filepath::Join(dir, n == 1 ? stem + ".tar.gz" : fmt::format("{}-{}.tar.gz", stem, n));
      auto fd = base::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd) {
        opened = std::move(*fd);
      } else if (!base::Is(fd.error(), base::ErrExist) || n >= kDiagnoseBundleNameTries) {
        return std::unexpected(base::WithDiskState(fd.error(), path));
      }
    }
  }
  base::Fd& fd = *opened;
  // A default-named bundle that cannot be finished is not left half-written.
  auto fail = [&](base::Error err) -> base::Result<std::string> {
    if (output.empty()) (void)base::Remove(path);
    // A full or read-only disk is named with the bundle's path.
    return std::unexpected(base::WithDiskState(err, path));
  };
  std::vector<char> buf(kDiagnoseCopyChunk);
  for (uint64_t off = 0; off < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
    auto n = diagnosePread(archiveFd, buf.data(), want, off);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(base::Errorf("read bundle: the archive got shorter while it was copied"));
    if (base::Error err = base::WriteAll(fd.get(), std::string_view(buf.data(), *n))) return fail(err);
    off += *n;
  }
  if (base::Error err = fd.Close()) return fail(err);
  return path;
}

void printBundleSummary(std::ostream& out, const std::vector<bundleEntry>& entries, std::string_view path,
                        size_t archiveLen) {
  size_t width = 0;
  for (const bundleEntry& e : entries) width = std::max(width, e.Name.size());
  out << "Diagnostics bundle contents:\n";
  for (const bundleEntry& e : entries) {
    out << "  " << e.Name << std::string(width - e.Name.size(), ' ') << "  " << humanBytes(e.MemberSize());
    if (e.Tail && e.File && e.Offset > 0) out << " (the newest lines of " << humanBytes(e.SourceSize) << ")";
    out << "\n";
  }
  // The path may hold what a terminal would act on (the --output given, a
  // saved account's home): it is shown escaped.
  out << "\nBundle: " << base::VisibleLines(path) << " (" << humanBytes(archiveLen) << " compressed)\n";
}

std::string humanBytes(uint64_t n) { return base::HumanBytes(n); }

base::Result<bool> promptYesNo(std::istream& in, std::ostream& out, std::string_view question) {
  out << "\n" << question << " [y/N] " << std::flush;
  std::string line;
  std::getline(in, line);
  if (in.bad()) return std::unexpected(base::Errorf("read answer: input error"));
  std::string answer = base::ToLowerASCII(base::TrimSpace(line));
  return answer == "y" || answer == "yes";
}

std::string resolveDiagnoseBaseURL(std::string_view flagValue) {
  if (!flagValue.empty()) {
    std::string v(flagValue);
    if (v.ends_with('/')) v.pop_back();
    return v;
  }
  return DefaultBaseURL();
}

base::Result<std::string> uploadDiagnoseBundle(const base::Context& ctx, std::string_view baseURL,
                                               const diagnoseBundle& bundle) {
  if (bundle.ArchiveSize > kDiagnoseUploadMaxBytes) return std::unexpected(diagnoseBundleTooLarge());
  std::string archive(static_cast<size_t>(bundle.ArchiveSize), '\0');
  BASE_ASSIGN_OR_RETURN(size_t n, diagnosePread(bundle.Archive->get(), archive.data(), archive.size(), 0));
  if (n != archive.size()) return std::unexpected(base::Errorf("read bundle: the archive got shorter before it was sent"));
  return uploadDiagnoseBundle(ctx, baseURL, std::move(archive));
}

base::Result<std::string> uploadDiagnoseBundle(const base::Context& ctx, std::string_view baseURL,
                                               std::string archive) {
  if (archive.size() > kDiagnoseUploadMaxBytes) return std::unexpected(diagnoseBundleTooLarge());
  std::string url(baseURL);
  if (url.ends_with('/')) url.pop_back();
  url += "/api/diagnostics";
  const std::string version = Version();
  base::HTTPRequest req{.Method = "POST", .URL = url};
  req.Headers = {
      {"Content-Type", "application/gzip"},
      {"User-Agent", "pellmor-cli/" + version},
      {"X-Pellmor-CLI-Version", version},
      {"X-Pellmor-CLI-OS-Arch", std::string(diagnoseBuildOS()) + "/" + std::string(diagnoseBuildArch())},
  };
  req.Body = std::move(archive);
  req.MaxBodyBytes = kDiagnoseUploadReplyMaxBytes;
  // One deadline for the whole exchange, redirects included.
  base::CancelContext timed = base::WithTimeout(ctx, kDiagnoseUploadTimeout);
  struct cancelOnReturn {
    base::CancelFunc& cancel;
    ~cancelOnReturn() { cancel(); }
  } guard{timed.cancel};
  const base::Context& deadline = timed.ctx;
  base::HTTPResponse resp;
  for (int hops = 0;; ++hops) {
    BASE_ASSIGN_OR_RETURN(resp, base::HTTPDo(deadline, req));
    if (!diagnoseIsRedirect(resp.Status)) break;
    auto location = resp.Header("Location");
    if (!location || location->empty()) break;
    if (hops >= kDiagnoseMaxRedirects) return std::unexpected(base::Errorf("stopped after %d redirects", kDiagnoseMaxRedirects));
    BASE_ASSIGN_OR_RETURN(base::URL current, base::ParseURL(req.URL));
    BASE_ASSIGN_OR_RETURN(base::URL next, base::ResolveRedirectLocation(current, *location));
    req.URL = next.String();
    if (resp.Status == 301 || resp.Status == 302 || resp.Status == 303) {
      // As browsers do: the POST becomes a GET without a body.
      req.Method = "GET";
      req.Body.clear();
      std::erase_if(req.Headers, [](const auto& h) { return h.first == "Content-Type"; });
    }
  }
  std::string body(base::TrimSpace(resp.Body));
  if (resp.Status >= 200 && resp.Status <= 299) {
    auto parsed = base::ParseJSON(resp.Body);
    if (parsed && parsed->is_object()) {
      const nlohmann::json* id = base::JSONMember(*parsed, "id");
      if (id && id->is_string() && !id->get<std::string>().empty()) return id->get<std::string>();
    }
    return std::unexpected(base::Errorf("invalid server response: %s", body));
  }
  return std::unexpected(base::Errorf("server returned %d: %s", resp.Status, body));
}

}  // namespace pellmorbus
