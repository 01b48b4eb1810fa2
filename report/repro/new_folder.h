// A folder written whole under a name of its own: its files created new in
// a temporary folder beside it, which is then renamed to that name (one
// left by a killed report goes when the next one is written beside it). No link
// already there is followed, no file already there is written into, and two
// writers of one name never mix their files: the second finds it taken.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace cancelexit {

struct new_file {
    std::string name, text;
    bool executable = false;
};

// Writes the folder `to` with these files (their modes as the umask lets
// them be); false, leaving nothing behind, when something other than an
// empty folder has the name. Throws std::runtime_error naming what could
// not be written.
bool write_new_folder(const std::filesystem::path &to, const std::vector<new_file> &files);

// Makes the folder `dir` (and those it is in) when it is not there, and
// tries that a new folder can be written in it, as write_new_folder writes
// one: a temporary folder made and removed. Throws std::runtime_error
// naming what cannot be made or written, so that it is said before the runs
// whose folders would go there.
void check_new_folders_can_go_in(const std::filesystem::path &dir);

}  // namespace cancelexit
