// Reading the release tarball: gzip through zlib, and the 512-byte tar
// headers read here (not through an archive library, which maps entry types
// to file kinds and so loses the raw type byte and accepts types we refuse).
// Only the two wanted entries are held; every other entry's content is
// passed over in bounded chunks.

#include <zlib.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <map>
#include <set>

#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorsupervisor/registry.h"
#include "internal/pellmorsupervisor/runtime.h"
#include "internal/pellmorsupervisor/state.h"

namespace pellmorsupervisor {

namespace {

// A gzip stream over bytes in memory.
class TarGzipStream {
 public:
  explicit TarGzipStream(std::string_view data) : data_(data) {}
  ~TarGzipStream() {
    if (open_) inflateEnd(&z_);
  }
  base::Error Open() {
    std::memset(&z_, 0, sizeof z_);
    if (inflateInit2(&z_, 15 + 16) != Z_OK) return base::Error::New("gzip: cannot start the decoder");
    open_ = true;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data_.data()));
    z_.avail_in = static_cast<uInt>(data_.size());
    // A stream that is not gzip fails on its header.
    if (data_.size() < 2 || static_cast<unsigned char>(data_[0]) != 0x1f ||
        static_cast<unsigned char>(data_[1]) != 0x8b) {
      return base::Error::New("gzip: invalid header");
    }
    return {};
  }
  // Fills buf with exactly n bytes; false with err at the end of the stream
  // (err empty at a clean end before any byte).
  base::Result<size_t> Read(char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (ended_) break;
      z_.next_out = reinterpret_cast<Bytef*>(buf + got);
      z_.avail_out = static_cast<uInt>(n - got);
      int rc = inflate(&z_, Z_NO_FLUSH);
      got = n - z_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc != Z_OK) {
        if (rc == Z_BUF_ERROR && z_.avail_in == 0) return std::unexpected(base::ErrUnexpectedEOF);
        return std::unexpected(base::Errorf("gzip: %s", z_.msg ? z_.msg : "invalid data"));
      }
    }
    return got;
  }

 private:
  std::string_view data_;
  z_stream z_{};
  bool open_ = false;
  bool ended_ = false;
};

struct TarHeader {
  std::string name;
  int64_t mode = 0;
  int64_t size = 0;
  unsigned char type = 0;
};

std::string tarField(const char* block, size_t off, size_t len) {
  size_t n = 0;
  while (n < len && block[off + n] != '\0') ++n;
  return std::string(block + off, n);
}

// An octal field (spaces and NULs around it), or the base-256 form.
std::optional<int64_t> tarNumber(const char* block, size_t off, size_t len) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(block + off);
  if (p[0] & 0x80) {
    int64_t v = p[0] & 0x7f;
    for (size_t i = 1; i < len; ++i) {
      if (v > (INT64_MAX >> 8)) return std::nullopt;
      v = (v << 8) | p[i];
    }
    return v;
  }
  std::string s = tarField(block, off, len);
  std::string_view t = base::TrimSpace(s);
  if (t.empty()) return 0;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '7') return std::nullopt;
    if (v > (INT64_MAX >> 3)) return std::nullopt;
    v = v * 8 + (c - '0');
  }
  return v;
}

bool tarZeroBlock(const char* block) {
  for (int i = 0; i < 512; ++i) {
    if (block[i] != '\0') return false;
  }
  return true;
}

// pax records "len key=value\n".
std::map<std::string, std::string> tarPaxRecords(const std::string& data) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t sp = data.find(' ', pos);
    if (sp == std::string::npos) break;
    size_t len = 0;
    for (size_t i = pos; i < sp; ++i) {
      if (data[i] < '0' || data[i] > '9') return out;
      len = len * 10 + static_cast<size_t>(data[i] - '0');
    }
    if (len == 0 || pos + len > data.size()) break;
    std::string rec = data.substr(sp + 1, pos + len - sp - 1);
    if (!rec.empty() && rec.back() == '\n') rec.pop_back();
    if (size_t eq = rec.find('='); eq != std::string::npos) out[rec.substr(0, eq)] = rec.substr(eq + 1);
    pos += len;
  }
  return out;
}

class TarReader {
 public:
  explicit TarReader(TarGzipStream& z) : z_(z) {}

  // The next entry; nullopt at the end of the archive.
  base::Result<std::optional<TarHeader>> Next() {
    BASE_RETURN_IF_ERROR(SkipRest());
    std::optional<std::string> longName;
    std::map<std::string, std::string> pax;
    while (true) {
      char block[512];
      BASE_ASSIGN_OR_RETURN(size_t n, z_.Read(block, 512));
      if (n == 0) return std::optional<TarHeader>();
      if (n < 512) return std::unexpected(base::ErrUnexpectedEOF);
      if (tarZeroBlock(block)) return std::optional<TarHeader>();
      // The checksum counts the checksum field as spaces.
      auto stored = tarNumber(block, 148, 8);
      int64_t sum = 0;
      for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
      if (!stored || *stored != sum) return std::unexpected(base::Error::New("archive/tar: invalid header"));
      TarHeader h;
      h.type = static_cast<unsigned char>(block[156]);
      auto size = tarNumber(block, 124, 12);
      auto mode = tarNumber(block, 100, 8);
      if (!size || !mode || *size < 0) return std::unexpected(base::Error::New("archive/tar: invalid header"));
      h.size = *size;
      h.mode = *mode;
      std::string name = tarField(block, 0, 100);
      if (std::memcmp(block + 257, "ustar", 5) == 0) {
        std::string prefix = tarField(block, 345, 155);
        if (!prefix.empty()) name = prefix + "/" + name;
      }
      h.name = name;
      if (h.type == 'x' || h.type == 'g' || h.type == 'L' || h.type == 'K') {
        if (h.size > (1 << 20)) return std::unexpected(base::Error::New("archive/tar: header record too large"));
        BASE_ASSIGN_OR_RETURN(std::string data, ReadContent(h.size));
        if (h.type == 'L') {
          while (!data.empty() && data.back() == '\0') data.pop_back();
          longName = data;
        } else if (h.type == 'x') {
          for (auto& [k, v] : tarPaxRecords(data)) pax[k] = v;
        } else if (h.type == 'g') {
          for (auto& [k, v] : tarPaxRecords(data)) global_[k] = v;
        }
        continue;
      }
      for (const auto* records : {&global_, &pax}) {
        if (auto p = records->find("path"); p != records->end()) h.name = p->second;
        if (auto s = records->find("size"); s != records->end()) {
          int64_t v = 0;
          for (char c : s->second) {
            if (c < '0' || c > '9' || v > INT64_MAX / 10) return std::unexpected(base::Error::New("archive/tar: invalid pax size"));
            v = v * 10 + (c - '0');
          }
          h.size = v;
        }
      }
      if (longName) h.name = *longName;
      remaining_ = h.size;
      padding_ = (512 - h.size % 512) % 512;
      return std::optional<TarHeader>(h);
    }
  }

  // The current entry's content, at most limit bytes (more is an error of
  // the caller's choice: the count read is returned).
  base::Result<std::string> ReadEntry(int64_t limit) {
    int64_t want = std::min(remaining_, limit);
    BASE_ASSIGN_OR_RETURN(std::string data, ReadContent(want));
    remaining_ -= want;
    return data;
  }

  base::Error SkipRest() {
    char buf[64 << 10];
    int64_t left = remaining_ + padding_;
    while (left > 0) {
      size_t chunk = static_cast<size_t>(std::min<int64_t>(left, sizeof buf));
      auto n = z_.Read(buf, chunk);
      if (!n) return n.error();
      if (*n < chunk) return base::ErrUnexpectedEOF;
      left -= static_cast<int64_t>(chunk);
    }
    remaining_ = 0;
    padding_ = 0;
    return {};
  }

 private:
  base::Result<std::string> ReadContent(int64_t n) {
    std::string out(static_cast<size_t>(n), '\0');
    BASE_ASSIGN_OR_RETURN(size_t got, z_.Read(out.data(), out.size()));
    if (got < out.size()) return std::unexpected(base::ErrUnexpectedEOF);
    // Meta records are followed by their padding at once.
    if (remaining_ == 0 && padding_ == 0) {
      size_t pad = static_cast<size_t>((512 - n % 512) % 512);
      char skip[512];
      if (pad > 0) {
        BASE_ASSIGN_OR_RETURN(size_t p, z_.Read(skip, pad));
        if (p < pad) return std::unexpected(base::ErrUnexpectedEOF);
      }
    }
    return out;
  }

  TarGzipStream& z_;
  int64_t remaining_ = 0;
  int64_t padding_ = 0;
  std::map<std::string, std::string> global_;
};

bool tarUnsafeName(const std::string& name) {
  if (name.empty() || name.find('\\') != std::string::npos || base::HasPrefix(name, "/") ||
      base::HasPrefix(name, "../")) {
    return true;
  }
  return base::filepath::Clean(name) != name;
}

}  // namespace

base::Error extractValidatedRuntime(std::string_view tarball, const PackageMetadata& meta,
                                    const std::string& destination) {
  TarGzipStream z(tarball);
  if (auto err = z.Open()) return base::Errorf("open npm tarball: %w", err);
  BASE_ASSIGN_OR_RETURN(std::string target, RuntimeTargetName());
  const std::string manifestName = "package/package.json";
  const std::string binaryName = "package/dist/" + target;
  TarReader tar(z);
  std::set<std::string> seen;
  std::optional<std::string> manifest, binary;
  int count = 0;
  int64_t expanded = 0;
  while (true) {
    auto next = tar.Next();
    if (!next) return base::Errorf("read npm tarball: %w", next.error());
    if (!*next) break;
    const TarHeader& h = **next;
    if (++count > kRegistryMaxEntries) return base::Error::New("npm tarball has too many entries");
    std::string name = h.name;
    if (base::HasPrefix(name, "./")) name = name.substr(2);
    if (tarUnsafeName(name)) return base::Errorf("npm tarball contains unsafe path %q", h.name);
    if (!seen.insert(name).second) return base::Errorf("npm tarball contains duplicate path %q", name);
    if (h.mode & 07000) return base::Errorf("npm tarball entry %q has unsafe special mode bits", name);
    if (h.type == '5') continue;
    if (h.type != '0' && h.type != '\0') {
      return base::Errorf("npm tarball entry %q has forbidden type %d", name, static_cast<int>(h.type));
    }
    if (h.size > kRegistryMaxFile) return base::Errorf("npm tarball entry %q exceeds the file size limit", name);
    expanded += h.size;
    if (expanded > kRegistryMaxExpanded) return base::Error::New("npm tarball exceeds the expanded size limit");
    if (name != manifestName && name != binaryName) continue;
    auto data = tar.ReadEntry(kRegistryMaxFile + 1);
    if (!data) return base::Errorf("read npm tarball: %w", data.error());
    if (static_cast<int64_t>(data->size()) != h.size) {
      return base::Errorf("npm tarball entry %q changed size while reading", name);
    }
    if (name == binaryName) {
      if ((h.mode & 0111) == 0 || (h.mode & 0022) != 0) {
        return base::Error::New("runtime binary has unsafe or non-executable mode");
      }
      binary = std::move(*data);
    } else {
      manifest = std::move(*data);
    }
  }
  if (!manifest || manifest->empty() || !binary || binary->empty()) {
    return base::Error::New("npm tarball is missing package.json or the current-platform runtime");
  }
  auto doc = base::ParseJSON(*manifest);
  std::string pkgName, pkgVersion;
  if (!doc || !doc->is_object() || base::JSONDecodeString(*doc, "name", pkgName) ||
      base::JSONDecodeString(*doc, "version", pkgVersion)) {
    return base::Error::New("npm tarball package.json is invalid");
  }
  if (pkgName != kCLIPackageName || pkgVersion != meta.Version) {
    return base::Errorf("npm tarball identity %s@%s does not match metadata %s@%s", pkgName, pkgVersion, meta.Name,
                        meta.Version);
  }
  return AtomicWriteFile(destination, *binary, 0700);
}

}  // namespace pellmorsupervisor
