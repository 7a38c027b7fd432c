#pragma once
// A file mapped shared and writable, as a process beside a run might hold
// it: its stores change the file without a system call.

#include <fcntl.h>
#include <filesystem>
#include <sys/mman.h>
#include <unistd.h>

namespace ovrin::testing {

class MappedFile {
public:
  explicit MappedFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    if (fd_ >= 0) page_ = ::mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  }
  ~MappedFile() {
    if (page_ != MAP_FAILED) ::munmap(page_, page_size());
    if (fd_ >= 0) ::close(fd_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool mapped() const { return page_ != MAP_FAILED; }
  // One store to the file's first byte.
  void write(char byte) { *static_cast<volatile char*>(page_) = byte; }

private:
  static std::size_t page_size() { return static_cast<std::size_t>(::getpagesize()); }

  int fd_;
  void* page_ = MAP_FAILED;
};

} // namespace ovrin::testing
