/*
 * Makes a uniquely named directory when constructed and removes it when destroyed, with small
 * helpers to fill and inspect it. The helpers throw on failure, so a broken fixture stops the test
 * early.
 */
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace ovrin::testing {

namespace {

std::filesystem::path default_base() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the directory would be made relative to the working
  // directory.
  return base && *base ? base : "/tmp";
}

} // namespace

TempDir::TempDir() : TempDir(default_base()) {}

TempDir::TempDir(const std::filesystem::path& base) {
  std::string pattern = (base / "ovrin-test-XXXXXX").string();
  // `mkdtemp` overwrites the six X's in place, so it needs a writable buffer, and `base` must
  // already exist.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path outside_tmp() {
  return "/var/tmp";
}

void write_text(const std::filesystem::path& path, const std::string& contents) {
  // A bare file name has an empty parent, which is nothing to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no specified order.
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace ovrin::testing
