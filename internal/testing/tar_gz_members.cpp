/*
 * Walks the archive with libarchive and gathers each member's whole body in memory.
 */
#include "internal/testing/tar_gz_members.h"

#include <archive.h>
#include <archive_entry.h>

namespace pellmorbus::testing {

std::vector<std::pair<std::string, std::string>> TarGzMembers(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 1 << 16) == ARCHIVE_OK) {
    struct archive_entry* e;
    std::vector<char> buf(1 << 16);
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      std::string body;
      // Zero means the end of the member and a negative count an error; both end the loop, so a
      // body cut short by an error is still listed.
      for (la_ssize_t n; (n = archive_read_data(a, buf.data(), buf.size())) > 0;) body.append(buf.data(), n);
      out.emplace_back(archive_entry_pathname(e), std::move(body));
    }
  }
  archive_read_free(a);
  return out;
}

}  // namespace pellmorbus::testing
