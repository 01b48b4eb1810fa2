// The files the report writes before it puts them out: a format's runs
// spooled as they end, copied out whole at the end. Every write to them is
// checked before they are read back (rewinding would clear the error).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace cancelexit {

struct file_closer {
    char *buffer = nullptr;  // the file's own, freed once it is closed
    void operator()(std::FILE *f) const {
        std::fclose(f);
        delete[] buffer;
    }
};
using spool_file = std::unique_ptr<std::FILE, file_closer>;

// Where spools are made: TMPDIR, else /tmp.
std::string spool_directory();

// A spool's writes go out in pieces of this size: the kernel's page cache
// takes a piece of 64 KB in a third of the time of sixteen of 4 KB, the
// stdio default (measured on ext4).
inline constexpr size_t spool_piece = size_t(1) << 16;

// A spool without a name, gone with the report however it ends, written in
// pieces of `piece` bytes (0: the C library's own, for many spools at
// once). Throws std::runtime_error naming the directory when it cannot be
// made.
spool_file make_spool(size_t piece = spool_piece);

// Whether all that was written to `f` reached its file; when not, errno
// says why.
bool written_whole(std::FILE *f);

// Copies the whole of `from`, which must have been written whole, to `to`.
bool copy_whole(std::FILE *from, std::FILE *to);

// Copies `length` bytes of `from` from `at` to `to`; `from` must have been
// written whole (written_whole) since its last write.
bool copy_part(std::FILE *from, uint64_t at, uint64_t length, std::FILE *to);

// strerror(errno), or of EIO when errno says nothing.
std::string last_error();

}  // namespace cancelexit
