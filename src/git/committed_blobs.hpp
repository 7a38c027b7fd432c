#pragma once
// Reading the files committed at a revision one by one, without a checkout:
// the doctor's scans look into every manifest and source file of a
// repository's default branch. The tree is walked once, and each blob is
// read only while its visitor runs, so even a very large tree never sits in
// memory as a whole.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace ovrin::git {

// Calls `visit` with the path ('/'-separated, decoded lossily) and the raw
// bytes of every committed regular or executable file of the revision's tree
// whose path `wanted` accepts, once each, in tree order. Symbolic links,
// submodules and blobs that cannot be read are passed over. Returns false
// when the repository cannot be opened or the revision names no tree (then
// nothing was visited); an exception from a callback passes through.
bool for_each_committed_blob(
    std::filesystem::path path, std::string revision,
    const std::function<bool(std::string_view path)>& wanted,
    const std::function<void(std::string_view path, std::string_view content)>& visit);

} // namespace ovrin::git
