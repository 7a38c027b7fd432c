#include "base/error.hpp"
#include "base/files.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ovrin::files {
namespace {

using testing::TempDir;

std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(Files, ReadReportsTheErrno) {
  TempDir dir;
  try {
    read_file(dir / "missing");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.os_code(), ENOENT);
    EXPECT_EQ(e.render(), "No such file or directory");
  }
  try {
    read_file(dir.path());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.os_code(), EISDIR);
  }
  testing::write_text(dir / "bad", "\xff");
  EXPECT_EQ(read_file(dir / "bad"), "\xff");
  EXPECT_THROW(read_text_file(dir / "bad"), Error);
}

// The first bytes of a file are read whatever its size against the limit:
// shorter, as long, or longer, by a byte or by much; and from a file whose
// size says nothing of what it holds (the kernel's own), read on into more
// room as it comes.
TEST(Files, APrefixIsTheFilesFirstBytesWhateverItsSizeAgainstTheLimit) {
  TempDir dir;
  for (const std::size_t size : {0, 1, 4095, 4096, 4097, 70000}) {
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i)
      bytes += static_cast<char>('a' + i % 26);
    const fs::path file = dir / fmt::format("f{}", size);
    testing::write_text(file, bytes);
    for (const std::size_t limit :
         {std::size_t{0}, std::size_t{1}, std::size_t{4096}, size, size + 1, std::size_t{4} << 20})
      EXPECT_EQ(read_file_prefix(file, limit), bytes.substr(0, limit))
          << size << " bytes, limit " << limit;
  }
  const std::string told = read_file("/proc/self/cmdline", FileKinds::any);
  ASSERT_GT(told.size(), 8u);
  EXPECT_EQ(read_file_prefix("/proc/self/cmdline", std::size_t{1} << 20, FileKinds::any), told);
  EXPECT_EQ(read_file_prefix("/proc/self/cmdline", 5, FileKinds::any), told.substr(0, 5));
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNothingBehind) {
  TempDir dir;
  const fs::path target = dir / "record.json";
  write_file_atomic(target, "first");
  write_file_atomic(target, "second, longer");
  EXPECT_EQ(read_file(target), "second, longer");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

// A file its owner made private (operator.toml may hold a remote's URL with
// its password) stays private when it is replaced, whatever the creation
// mask; a new file gets what the mask gives.
TEST(Files, AtomicWriteKeepsThePermissionBitsOfTheFileItReplaces) {
  TempDir dir;
  const mode_t mask = ::umask(022);
  const fs::path kept = dir / "operator.toml";
  testing::write_text(kept, "first");
  ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
  write_file_atomic(kept, "second");
  write_file_atomic(dir / "new.toml", "new");
  ::umask(mask);

  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(kept), "second");
  ASSERT_EQ(::stat((dir / "new.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(Files, AtomicWriteFailuresNameTheFileAndKeepTheTarget) {
  TempDir dir;
  try {
    write_file_atomic(dir / "no-such-dir" / "x", "data");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message().rfind("writing " + (dir / "no-such-dir" / "x.tmp.").string(), 0), 0u)
        << e.render();
  }
  fs::create_directories(dir / "occupied" / "child");
  try {
    write_file_atomic(dir / "occupied", "data");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "replacing " + (dir / "occupied").string());
  }
  EXPECT_TRUE(fs::is_directory(dir / "occupied" / "child"));
  EXPECT_EQ(entries_in(dir.path()), 1u) << "the temporary file was left behind";
}

// The temporary name the next atomic write of `target` in this process will
// use: the one after the name `temporary_sibling` hands out now.
fs::path next_temporary_name(const fs::path& target) {
  const std::string now = temporary_sibling(target).string();
  const std::string base = target.string() + fmt::format(".tmp.{}", ::getpid());
  const std::string count = now.substr(base.size());
  const int n = count.empty() ? 0 : std::stoi(count.substr(1));
  return base + fmt::format("-{}", n + 1);
}

// A directory others can write into (a run's directory, once the assistant
// has had a turn) may hold a symbolic link under the file's name or under
// the name of its temporary sibling: neither is written through.
TEST(Files, AtomicWritesNeverWriteThroughALink) {
  struct Writer {
    std::string name;
    std::function<void(const fs::path& target, std::string_view text)> write;
  };
  const Writer writers[] = {
      {"by path",
       [](const fs::path& target, std::string_view text) { write_file_atomic(target, text); }},
      {"in an open directory",
       [](const fs::path& target, std::string_view text) {
         const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         ASSERT_GE(dir, 0);
         write_file_atomic_at(dir, target.filename(), text, 0640, target);
         ::close(dir);
       }},
  };
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    TempDir dir;
    const fs::path precious = dir / "precious";
    testing::write_text(precious, "keep me");
    const fs::path target = dir / "settings.json";

    fs::create_symlink(precious, target);
    writer.write(target, "one");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(testing::read_text(target), "one");
    EXPECT_EQ(testing::read_text(precious), "keep me");

    fs::create_symlink(precious, next_temporary_name(target));
    writer.write(target, "two");
    EXPECT_EQ(testing::read_text(target), "two");
    EXPECT_EQ(testing::read_text(precious), "keep me");
    EXPECT_EQ(entries_in(dir.path()), 2u) << "a temporary name was left behind";
  }
}

TEST(Files, ReadingInAnOpenDirectoryRefusesALink) {
  TempDir dir;
  testing::write_text(dir / "file", "bytes");
  fs::create_symlink(dir / "file", dir / "link");
  const int raw = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  struct stat st {};
  EXPECT_EQ(read_file_at(raw, "file", &st), "bytes");
  EXPECT_EQ(st.st_size, 5);
  try {
    read_file_at(raw, "link");
    ADD_FAILURE() << "the link was followed";
  } catch (const Error& e) {
    EXPECT_EQ(e.os_code(), ELOOP);
  }
  ::close(raw);
}

TEST(Files, TemporaryNamesDifferPerWriterAndPerProcess) {
  TempDir dir;
  const fs::path target = dir / "f";
  EXPECT_NE(temporary_sibling(target), temporary_sibling(target));
  const std::string mine = temporary_sibling(target).string();
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string theirs = temporary_sibling(target).string();
    const ssize_t n = ::write(pipefd[1], theirs.data(), theirs.size());
    ::_exit(n < 0 ? 1 : 0);
  }
  ::close(pipefd[1]);
  char buf[4096];
  const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
  ::close(pipefd[0]);
  ::waitpid(pid, nullptr, 0);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, static_cast<std::size_t>(n)), mine);
}

TEST(Files, ConcurrentAtomicWritersNeverMixTheirBytes) {
  TempDir dir;
  const fs::path target = dir / "shared.txt";
  const std::string a(200000, 'a');
  const std::string b(1000, 'b');
  std::vector<pid_t> children;
  for (const std::string* text : {&a, &b}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < 50; ++i)
        write_file_atomic(target, *text);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (int i = 0; i < 200; ++i) {
    std::string seen;
    try {
      seen = read_file(target);
    } catch (const Error&) {
      continue; // not written yet
    }
    EXPECT_TRUE(seen == a || seen == b) << "mixed text of " << seen.size() << " bytes";
  }
  for (const pid_t pid : children)
    ::waitpid(pid, nullptr, 0);
  const std::string last = read_file(target);
  EXPECT_TRUE(last == a || last == b);
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

using testing::error_of;

// A FIFO that nobody writes to or reads from: opening it the ordinary way
// would wait for ever, so each of these ending at all is the point.
TEST(Files, ReadersAndWritersRefuseWhatIsNotARegularFile) {
  TempDir dir;
  const fs::path fifo = dir / "run.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(error_of([&] { read_file(fifo); }), "not a regular file");
  EXPECT_EQ(error_of([&] { read_text_file(fifo); }), "not a regular file");
  EXPECT_EQ(error_of([&] { read_file_prefix(fifo, 16); }), "not a regular file");
  EXPECT_EQ(error_of([&] { append_file(fifo, "line\n"); }), "not a regular file");
  EXPECT_EQ(error_of([&] { write_file(fifo, "data"); }), "not a regular file");
  EXPECT_EQ(error_of([&] { read_file("/dev/null"); }), "not a regular file");
  // A regular file, also through a link, reads and grows as before.
  testing::write_text(dir / "log.txt", "one\n");
  fs::create_symlink("log.txt", dir / "link");
  append_file(dir / "link", "two\n");
  EXPECT_EQ(read_file(dir / "link"), "one\ntwo\n");
  // A file a person names may be anything they can read.
  EXPECT_EQ(read_file("/dev/null", FileKinds::any), "");
}

TEST(Files, CreateFlagNeverWritesThroughALink) {
  TempDir dir;
  const fs::path run = dir / "run";
  fs::create_directories(run);
  create_flag(run, "cancel");
  EXPECT_EQ(testing::read_text(run / "cancel"), "");
  // A flag already there is left as it is.
  testing::write_text(run / "cancel", "kept");
  create_flag(run, "cancel");
  EXPECT_EQ(testing::read_text(run / "cancel"), "kept");

  // A link planted as the flag: refused, and its target keeps its bytes.
  const fs::path other = dir / "other";
  fs::create_directories(other);
  testing::write_text(dir / "precious", "keep me");
  fs::create_symlink(dir / "precious", other / "cancel");
  EXPECT_EQ(error_of([&] { create_flag(other, "cancel"); }),
            (other / "cancel").string() + " is a symbolic link — refusing to write through it");
  EXPECT_EQ(testing::read_text(dir / "precious"), "keep me");
  fs::create_symlink(dir / "missing", other / "dangling");
  EXPECT_EQ(error_of([&] { create_flag(other, "dangling"); }),
            (other / "dangling").string() + " is a symbolic link — refusing to write through it");
  EXPECT_FALSE(fs::exists(dir / "missing"));

  // A run directory that is itself a link: refused before anything is made.
  fs::create_directory_symlink(other, dir / "linked");
  EXPECT_EQ(error_of([&] { create_flag(dir / "linked", "flag"); }),
            (dir / "linked").string() + " is a symbolic link — refusing to write through it");
  EXPECT_FALSE(fs::exists(other / "flag"));

  // A FIFO under the flag's name is not a flag, and nothing waits on it.
  ASSERT_EQ(::mkfifo((run / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(error_of([&] { create_flag(run, "fifo"); }),
            (run / "fifo").string() + " is not a regular file");
}

TEST(Files, ExclusiveCreate) {
  TempDir dir;
  create_exclusive(dir / "0001-x.md", "task");
  EXPECT_EQ(read_file(dir / "0001-x.md"), "task");
  try {
    create_exclusive(dir / "0001-x.md", "other");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.os_code(), EEXIST);
  }
  EXPECT_EQ(read_file(dir / "0001-x.md"), "task");
}

TEST(Files, ExclusiveWholeCreateNeverReplacesAndLeavesNoTemporary) {
  TempDir dir;
  create_exclusive_whole(dir / "0001-x.md", "task");
  EXPECT_EQ(read_file(dir / "0001-x.md"), "task");
  try {
    create_exclusive_whole(dir / "0001-x.md", "other");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.os_code(), EEXIST);
  }
  EXPECT_EQ(read_file(dir / "0001-x.md"), "task");
  EXPECT_EQ(entries_in(dir.path()), 1u);
  try {
    create_exclusive_whole(dir / "missing" / "y", "task");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.os_code(), ENOENT);
  }
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(Files, MakeDirectories) {
  TempDir dir;
  make_directories(dir / "a" / "b" / "c");
  make_directories(dir / "a" / "b" / "c");
  EXPECT_TRUE(is_dir(dir / "a" / "b" / "c"));
  testing::write_text(dir / "file", "x");
  try {
    make_directories(dir / "file" / "sub");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.os_code(), ENOTDIR);
  }
}

} // namespace
} // namespace ovrin::files
