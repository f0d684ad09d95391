// The write-ahead log beside a SQLite database in WAL mode, read as SQLite's
// file format lays it out: the -wal file, whose header and frames carry
// their own salts and running checksums, and the index a writer keeps of it
// in the -shm file (the number of frames it has committed, the checksum of
// the last one, and how many of them are already in the database file).
//
// SQLite itself never checks a -wal against its index while connections
// have it open, and a connection that opens it afresh keeps the frames up to
// the first one that does not read and drops the rest without a word. This
// look tells when the -wal no longer holds what was committed to it
// (overwritten, cut short, emptied, removed or replaced), so that nothing
// writes such a log into the database file and the store is told damaged.
// It takes no lock and writes nothing, and it never closes a descriptor of
// a -shm file that is still at its path (the process keeps the one it
// opened): a close would drop the POSIX locks SQLite's connections of this
// process hold on it.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace base::sqlite {

// Why the -wal beside the database file at db_path cannot be trusted, or no
// error when it can. With an index that describes the log (a -shm whose
// header reads), every frame it says was committed and is not yet in the
// database file must be in the -wal, with the index's salts and a checksum
// chain that ends at the index's; without one, the -wal must read as a log
// up to its first frame that does not read, with no frame of the same log
// after it (a crash leaves a torn end, not a hole). A missing or empty -wal
// with no index is no fault; nor is one while the index is being rewritten
// (its two copies differ on every read). The error names the -wal as "its
// -wal" and carries SQLite's corrupt code (ErrorInfo{SQLITE_CORRUPT}), as a
// statement that read such a log would answer.
//
// kEnds reads only what a commit changes (the header, the length, the last
// committed frame's header): cheap enough to follow every commit, it tells a
// log overwritten, cut, emptied, removed or replaced, but not one page
// overwritten inside it. It tells nothing without an index.
enum class WalReading { kWhole, kEnds };
Error UntrustedWal(const std::string& db_path, WalReading reading = WalReading::kWhole);

}  // namespace base::sqlite
