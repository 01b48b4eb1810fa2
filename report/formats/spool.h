// The files the report writes before it puts them out: a format's runs
// spooled as they end, copied out whole at the end. Every write to them is
// checked before they are read back (rewinding would clear the error).
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace cancelexit {

struct file_closer {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using spool_file = std::unique_ptr<std::FILE, file_closer>;

// Where spools are made: TMPDIR, else /tmp.
std::string spool_directory();

// A spool without a name, gone with the report however it ends. Throws
// std::runtime_error naming the directory when it cannot be made.
spool_file make_spool();

// Whether all that was written to `f` reached its file; when not, errno
// says why.
bool written_whole(std::FILE *f);

// Copies the whole of `from`, which must have been written whole, to `to`.
bool copy_whole(std::FILE *from, std::FILE *to);

// strerror(errno), or of EIO when errno says nothing.
std::string last_error();

}  // namespace cancelexit
