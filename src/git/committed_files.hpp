#pragma once
// Reading a directory of files as committed on a revision, straight from the
// object database: no checkout, no index, nothing written to the repository.
// `task import` brings a committed `tasks/` tree into the store this way.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::git {

namespace fs = std::filesystem;

// One committed file: its full path in the tree and its content, both
// decoded lossily.
struct CommittedFile {
  std::string path;
  std::string text;
};

// Every blob (a file, or a symbolic link's target text) at any depth under
// `directory` (trailing '/' ignored; empty for the whole tree) of the
// revision's tree whose path ends with `suffix`, sorted by path bytes. One
// open of the repository, one walk of that directory's tree, one read per
// blob kept. Never fails: a revision or directory that cannot be read gives
// nothing, and a blob that cannot be read is left out.
std::vector<CommittedFile> read_committed_files(fs::path path, std::string revision,
                                                std::string directory, std::string suffix);

} // namespace ovrin::git
