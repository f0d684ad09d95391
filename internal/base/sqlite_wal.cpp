#include "internal/base/sqlite_wal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/base/sqlite.h"
#include "internal/base/sys.h"

namespace base::sqlite {
namespace {

// The -wal file: a 32-byte header, then frames of a 24-byte header and one
// page. Its integers are big-endian.
constexpr uint32_t kWalMagicLittleEndianSums = 0x377f0682;
constexpr uint32_t kWalMagicBigEndianSums = 0x377f0683;
constexpr uint32_t kWalFormatVersion = 3007000;
constexpr size_t kWalHeaderSize = 32;
constexpr size_t kFrameHeaderSize = 24;
constexpr size_t kSmallestPage = 512;
// The -shm file starts with two copies of the index header (48 bytes each,
// in the writer's byte order), then the checkpoint record, whose first word
// counts the frames already copied into the database file.
constexpr size_t kIndexHeaderSize = 48;
constexpr size_t kIndexPrefixSize = 136;
constexpr size_t kBackfillOffset = 96;
// How often a look reads the index again when a writer changes it under the
// look.
constexpr int kIndexReads = 5;
// Frames read at a time.
constexpr size_t kFramesPerRead = 64;

uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint32_t Native32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// SQLite's running checksum: pairs of 32-bit words in the log's byte order.
struct Checksum {
  uint32_t s1 = 0;
  uint32_t s2 = 0;
  void Add(const uint8_t* p, size_t n, bool big_endian) {
    // The words read in this machine's order, swapped where the log's is
    // the other one: one loop each, so that the compiler keeps it tight.
    const bool swap = big_endian != (std::endian::native == std::endian::big);
    uint32_t a = s1, b = s2;
    if (swap) {
      for (size_t i = 0; i + 8 <= n; i += 8) {
        a += __builtin_bswap32(Native32(p + i)) + b;
        b += __builtin_bswap32(Native32(p + i + 4)) + a;
      }
    } else {
      for (size_t i = 0; i + 8 <= n; i += 8) {
        a += Native32(p + i) + b;
        b += Native32(p + i + 4) + a;
      }
    }
    s1 = a;
    s2 = b;
  }
  bool operator==(const Checksum&) const = default;
};

Error Untrusted(std::string text) {
  return Error::WithPayload(std::move(text), ErrorInfo{SQLITE_CORRUPT, SQLITE_CORRUPT});
}

Error FrameDoesNotRead(uint32_t frame, uint32_t frames) {
  return Untrusted(
      fmt::format("its -wal was overwritten: frame {} of the {} its index (-shm) holds does not read", frame, frames));
}

// Reads up to n bytes at offset; fewer only at the end of the file.
Result<size_t> ReadAt(int fd, uint8_t* buf, size_t n, off_t offset) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("read", errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// A regular file opened for reading, never waiting on it; nothing when it
// is not there or cannot be read (another look tells of a closed mode).
struct OpenedFile {
  Fd fd;
  int64_t size = 0;
};
enum class Presence { kMissing, kPresent, kNotRegular, kUnreadable };
Presence OpenForReading(const std::string& path, OpenedFile& out) {
  auto fd = Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return HasErrno(fd.error(), ENOENT) ? Presence::kMissing : Presence::kUnreadable;
  auto st = Fstat(fd->get());
  if (!st) return Presence::kUnreadable;
  if (!st->IsRegular()) return Presence::kNotRegular;
  out.fd = std::move(*fd);
  out.size = st->size;
  return Presence::kPresent;
}

// A descriptor of the -shm file at path, opened once in this process and
// not closed while that file is at its path: SQLite keeps its locks of the
// index as POSIX locks on that file, which every close of any descriptor of
// it in the process would drop (another process could then take the index
// for its own and truncate it under this process's connections). One that
// is no longer at its path (SQLite removed it with its last connection, or
// another file took its place) is closed when the next index is opened: no
// other process reaches that file any more. -1 when the file is not there
// or is no regular file.
int IndexDescriptor(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, int> opened;
  auto st = Lstat(path);
  if (!st || !st->IsRegular()) return -1;
  std::lock_guard lock(mu);
  if (auto it = opened.find(path); it != opened.end()) {
    auto now = Fstat(it->second);
    if (now && now->SameFile(*st)) return it->second;
  }
  auto fd = Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return -1;
  auto now = Fstat(fd->get());
  if (!now || !now->IsRegular()) return -1;  // closing this one drops nothing: it is no index SQLite locks
  for (auto it = opened.begin(); it != opened.end();) {
    auto there = Lstat(it->first);
    auto held = Fstat(it->second);
    if (there && held && there->SameFile(*held)) {
      ++it;
      continue;
    }
    (void)::close(it->second);
    it = opened.erase(it);
  }
  const int kept = fd->release();
  opened[path] = kept;
  return kept;
}

// The index header a writer keeps in the -shm file, as readers of it read
// it: both copies alike, marked initialised and with a checksum that holds.
struct IndexHeader {
  std::array<uint8_t, kIndexHeaderSize> bytes{};
  uint32_t page_size = 0;
  uint32_t max_frame = 0;
  uint32_t backfilled = 0;
  Checksum last;
  std::array<uint8_t, 8> salt{};
  bool operator==(const IndexHeader& o) const { return bytes == o.bytes && backfilled == o.backfilled; }
};
std::optional<IndexHeader> ReadIndexHeader(const std::string& shm_path) {
  const int fd = IndexDescriptor(shm_path);
  if (fd < 0) return std::nullopt;
  std::array<uint8_t, kIndexPrefixSize> buf{};
  for (int attempt = 0; attempt < kIndexReads; ++attempt) {
    auto n = ReadAt(fd, buf.data(), buf.size(), 0);
    if (!n || *n < buf.size()) return std::nullopt;
    const uint8_t* h = buf.data();
    if (std::memcmp(h, h + kIndexHeaderSize, kIndexHeaderSize) != 0) continue;  // being written
    if (h[12] == 0 || Native32(h) != kWalFormatVersion) return std::nullopt;
    Checksum sum;
    // The index's own checksum is in the writer's byte order: this
    // machine's.
    sum.Add(h, 40, std::endian::native == std::endian::big);
    if (sum.s1 != Native32(h + 40) || sum.s2 != Native32(h + 44)) continue;
    IndexHeader out;
    std::memcpy(out.bytes.data(), h, kIndexHeaderSize);
    // A page of 65536 bytes is kept as 1.
    uint16_t page16;
    std::memcpy(&page16, h + 14, sizeof page16);
    out.page_size = page16 == 1 ? 65536u : page16;
    out.max_frame = Native32(h + 16);
    out.last = {Native32(h + 24), Native32(h + 28)};
    std::memcpy(out.salt.data(), h + 32, 8);
    out.backfilled = Native32(h + kBackfillOffset);
    return out;
  }
  return std::nullopt;
}

// The -wal's header as a log's opener reads it.
struct LogHeader {
  bool big_endian_sums = false;
  uint32_t page_size = 0;
  std::array<uint8_t, 8> salt{};
  Checksum sum;
};
std::optional<LogHeader> ParseLogHeader(const uint8_t* h) {
  const uint32_t magic = BigEndian32(h);
  if (magic != kWalMagicLittleEndianSums && magic != kWalMagicBigEndianSums) return std::nullopt;
  if (BigEndian32(h + 4) != kWalFormatVersion) return std::nullopt;
  const uint32_t page = BigEndian32(h + 8);
  if (page < kSmallestPage || page > 65536 || (page & (page - 1)) != 0) return std::nullopt;
  LogHeader out;
  out.big_endian_sums = (magic & 1) != 0;
  out.page_size = page;
  std::memcpy(out.salt.data(), h + 16, 8);
  out.sum.Add(h, 24, out.big_endian_sums);
  if (out.sum.s1 != BigEndian32(h + 24) || out.sum.s2 != BigEndian32(h + 28)) return std::nullopt;
  return out;
}

// Walks the frames of the log from the first: on_frame gets each frame's
// number, header and whether it reads (its salts and the running checksum
// hold), and stops the walk by answering false. The walk also stops at the
// end of the file, with a frame cut short.
template <class F>
Error WalkFrames(int fd, int64_t size, const LogHeader& log, uint32_t limit, F on_frame) {
  const size_t frame = kFrameHeaderSize + log.page_size;
  std::vector<uint8_t> buf(frame * kFramesPerRead);
  Checksum sum = log.sum;
  bool chained = true;  // every frame so far read
  uint32_t number = 1;
  for (int64_t at = kWalHeaderSize; number <= limit && at + static_cast<int64_t>(frame) <= size;) {
    const size_t want = std::min<int64_t>(buf.size(), (size - at) / static_cast<int64_t>(frame) * frame);
    BASE_ASSIGN_OR_RETURN(size_t got, ReadAt(fd, buf.data(), want, at));
    if (got < frame) break;
    for (size_t off = 0; off + frame <= got && number <= limit; off += frame, ++number) {
      const uint8_t* f = buf.data() + off;
      bool reads = std::memcmp(f + 8, log.salt.data(), 8) == 0 && BigEndian32(f) != 0;
      if (chained && reads) {
        Checksum next = sum;
        next.Add(f, 8, log.big_endian_sums);
        next.Add(f + kFrameHeaderSize, log.page_size, log.big_endian_sums);
        reads = next.s1 == BigEndian32(f + 16) && next.s2 == BigEndian32(f + 20);
        if (reads) sum = next;
      }
      chained = chained && reads;
      if (!on_frame(number, f, reads && chained, sum)) return Error();
    }
    at += static_cast<int64_t>(got / frame * frame);
  }
  return Error();
}

// The log judged against the index that describes it.
Error CheckAgainstIndex(const std::string& wal_path, const IndexHeader& index, WalReading reading) {
  OpenedFile wal;
  const Presence present = OpenForReading(wal_path, wal);
  if (present == Presence::kMissing) {
    return Untrusted("its -wal is gone, while its index (-shm) says frames of it are not in the database file yet");
  }
  if (present == Presence::kNotRegular) return Untrusted("its -wal is not a regular file");
  if (present == Presence::kUnreadable) return Error();
  std::array<uint8_t, kWalHeaderSize> head{};
  auto n = ReadAt(wal.fd.get(), head.data(), head.size(), 0);
  if (!n) return Error();
  const int64_t frame = static_cast<int64_t>(kFrameHeaderSize + index.page_size);
  const int64_t holds = wal.size < static_cast<int64_t>(kWalHeaderSize) ? 0 : (wal.size - kWalHeaderSize) / frame;
  if (*n < head.size() || holds == 0) {
    return Untrusted("its -wal was emptied, while its index (-shm) says it holds frames not in the database file yet");
  }
  auto log = ParseLogHeader(head.data());
  if (!log) return Untrusted("its -wal was overwritten: its header does not read");
  if (log->salt != index.salt || log->page_size != index.page_size) {
    return Untrusted("its -wal is not the log its index (-shm) describes: another file took its place");
  }
  if (holds < index.max_frame) {
    return Untrusted(fmt::format("its -wal was cut short: it holds {} of the {} frame(s) its index (-shm) says it has",
                                 holds, index.max_frame));
  }
  if (reading == WalReading::kEnds) {
    // The last committed frame: the log's own, closing a transaction, with
    // the checksum the index keeps of it.
    std::array<uint8_t, kFrameHeaderSize> f{};
    auto got = ReadAt(wal.fd.get(), f.data(), f.size(),
                      static_cast<off_t>(kWalHeaderSize + (index.max_frame - 1) * static_cast<uint64_t>(frame)));
    if (!got) return Error();
    if (*got < f.size() || std::memcmp(f.data() + 8, index.salt.data(), 8) != 0 || BigEndian32(f.data() + 4) == 0 ||
        BigEndian32(f.data() + 16) != index.last.s1 || BigEndian32(f.data() + 20) != index.last.s2) {
      return FrameDoesNotRead(index.max_frame, index.max_frame);
    }
    return Error();
  }
  uint32_t broken = 0;
  Checksum last;
  BASE_RETURN_IF_ERROR(WalkFrames(wal.fd.get(), wal.size, *log, index.max_frame,
                                  [&](uint32_t number, const uint8_t*, bool reads, const Checksum& sum) {
                                    if (!reads) {
                                      broken = number;
                                      return false;
                                    }
                                    last = sum;
                                    return true;
                                  }));
  if (broken == 0 && !(last == index.last)) broken = index.max_frame;
  return broken != 0 ? FrameDoesNotRead(broken, index.max_frame) : Error();
}

// The log on its own, as the next opener will read it.
Error CheckWithoutIndex(const std::string& wal_path) {
  OpenedFile wal;
  const Presence present = OpenForReading(wal_path, wal);
  if (present == Presence::kNotRegular) return Untrusted("its -wal is not a regular file");
  if (present != Presence::kPresent || wal.size == 0) return Error();
  std::array<uint8_t, kWalHeaderSize> head{};
  auto n = ReadAt(wal.fd.get(), head.data(), head.size(), 0);
  if (!n || *n < head.size()) return Error();
  auto log = ParseLogHeader(head.data());
  if (!log) {
    // Room for a frame at least: more than a header cut short by a crash.
    if (wal.size >= static_cast<int64_t>(kWalHeaderSize + kFrameHeaderSize + kSmallestPage)) {
      return Untrusted("its -wal was overwritten: its header does not read");
    }
    return Error();
  }
  // A crash leaves the last frames of the log torn; a log overwritten in the
  // middle has frames of its own, which close a transaction, after the first
  // that does not read.
  uint32_t broken = 0, after = 0;
  BASE_RETURN_IF_ERROR(WalkFrames(wal.fd.get(), wal.size, *log, UINT32_MAX,
                                  [&](uint32_t number, const uint8_t* f, bool reads, const Checksum&) {
                                    if (reads) return true;
                                    if (broken == 0) {
                                      broken = number;
                                      return true;
                                    }
                                    const bool own = std::memcmp(f + 8, log->salt.data(), 8) == 0;
                                    if (own && BigEndian32(f + 4) != 0) {
                                      after = number;
                                      return false;
                                    }
                                    return true;
                                  }));
  if (after != 0) {
    return Untrusted(fmt::format(
        "its -wal was overwritten: frame {} does not read, while frame {} after it closes a transaction", broken,
        after));
  }
  return Error();
}

}  // namespace

Error UntrustedWal(const std::string& db_path, WalReading reading) {
  const std::string wal = db_path + "-wal";
  for (int attempt = 0; attempt < kIndexReads; ++attempt) {
    std::optional<IndexHeader> index = ReadIndexHeader(db_path + "-shm");
    if (!index) return reading == WalReading::kWhole ? CheckWithoutIndex(wal) : Error();
    // Every committed page is in the database file: the log holds nothing
    // a reader needs.
    if (index->max_frame <= index->backfilled) return Error();
    Error err = CheckAgainstIndex(wal, *index, reading);
    if (!err) return Error();
    // A writer that moved on while the log was read (it began the log
    // again, say) is no fault: the look starts over with its new index.
    std::optional<IndexHeader> again = ReadIndexHeader(db_path + "-shm");
    if (again && *again == *index) return err;
  }
  return Error();
}

}  // namespace base::sqlite
