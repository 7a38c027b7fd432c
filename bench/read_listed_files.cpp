// The one-process floor for reading many small files: reads every file named
// in a list (one path a line) through one reused buffer, writing its bytes to
// standard output as `cat` does. Beside the shell-glob `cat`, it leaves out
// what a reader given its files costs nothing: the shell matching, sorting
// and passing on every name.

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: read_listed_files LIST\n");
    return 2;
  }
  std::ifstream list(argv[1]);
  if (!list) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<char> buffer(128 * 1024);
  for (std::string path; std::getline(list, path);) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::perror(path.c_str());
      return 1;
    }
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) != 0;) {
      if (n < 0 || ::write(STDOUT_FILENO, buffer.data(), static_cast<std::size_t>(n)) != n) {
        std::perror(path.c_str());
        return 1;
      }
    }
    ::close(fd);
  }
  return 0;
}
