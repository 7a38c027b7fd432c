#pragma once
// A scratch directory for one test, removed with everything in it when the
// test ends.

#include <filesystem>
#include <string>
#include <vector>

namespace ovrin::testing {

class TempDir {
public:
  TempDir();
  // Under `base` rather than TMPDIR or /tmp.
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& child) const { return path_ / child; }

private:
  std::filesystem::path path_;
};

// A place for scratch directories outside /tmp, which a confined gate sees
// only as an empty directory of its own: fixtures there are visible to it,
// read-only, so a refused write is refused by the confinement, not missed
// because the path was not there at all.
std::filesystem::path outside_tmp();

// Writes `contents` to `path`, creating parent directories.
void write_text(const std::filesystem::path& path, const std::string& contents);
// The whole file.
std::string read_text(const std::filesystem::path& path);
// The names of the entries in `dir`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

} // namespace ovrin::testing
