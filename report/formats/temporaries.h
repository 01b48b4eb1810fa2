// The temporaries a whole document (a file) or a reproducer (a folder) is
// written to beside its final place. Its writer holds a lock on it for as
// long as it lives, so that one left by a report that was killed is told
// from one being written (by a report in whatever PID namespace) and
// removed by the next report.
#pragma once

#include <string>
#include <vector>

namespace cancelexit {

// A new temporary beside FILE, "FILE.cancelexit-XXXXXX", open for reading
// and writing, and locked; its name in `name`. -1, with errno, when it
// cannot be made.
int make_temporary_beside(const std::string &file, std::string &name);

// Removes the temporaries beside FILE that no writer holds any more; those
// being written, and every other file, are kept.
void remove_temporaries_of_ended_reports(const std::string &file);

// A new hidden folder beside FOLDER, ".NAME.cancelexit-XXXXXX" (its mode
// as the umask lets it be), open and locked as above; its name in `name`.
// -1, with errno, when it cannot be made.
int make_temporary_folder_beside(const std::string &folder, std::string &name);

// Removes the hidden temporary folders in DIR, of any NAME, that no writer
// holds any more, each with the files of `files` it holds; one that holds
// anything else is kept, and so is every other folder.
void remove_temporary_folders_of_ended_reports(const std::string &dir, const std::vector<std::string> &files);

}  // namespace cancelexit
