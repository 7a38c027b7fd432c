// The sweep's remembered look held to the full one: after random sequences of
// edits (same-size rewrites with their times put back, renames, mode changes,
// deletions, new files ignored or not, ignore rules changing, forged index
// stat data, files replaced by directories), a look that takes what ovrin
// remembers and a look that reads every file both list exactly what the
// contents say changed.

#include "git/checkout_pin.hpp"
#include "git/commit.hpp"
#include "git/repository.hpp"
#include "support/git_config_scope.hpp"
#include "support/git_fixture.hpp"
#include "support/pinned_looks.hpp"
#include "support/sorted.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace ovrin::git {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::never;
using testing::read_text;
using testing::sorted;
using testing::TempDir;
using testing::write_text;

constexpr int kSteps = 60;

// A checkout of a dozen files in three directories, `*.log` ignored.
struct DozenFileCheckout {
  TempDir dir;
  testing::GitConfigScope config{dir / "no-config"};
  fs::path repo = dir / "work";
  std::mt19937 random;

  explicit DozenFileCheckout(unsigned seed) : random(seed) {
    testing::init_repo(repo);
    git(repo, {"config", "user.name", "Sweeper"});
    git(repo, {"config", "user.email", "sweeper@example.invalid"});
    write_text(repo / ".gitignore", "*.log\n");
    for (int i = 0; i < 12; ++i)
      write_text(repo / name(i), fmt::format("line {}\n", i));
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "first"});
  }

  static std::string name(int i) {
    static const char* const dirs[] = {"", "src/", "src/deep/"};
    return fmt::format("{}f{}.{}", dirs[i % 3], i, i % 5 == 0 ? "log" : "txt");
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }
  fs::path any_file() { return repo / name(pick(16)); }

  // The file's content changed to another of the same size, its
  // modification time put back.
  void rewrite_same_size(const fs::path& path) {
    if (!fs::is_regular_file(path)) return;
    struct stat before {};
    ::lstat(path.c_str(), &before);
    std::string text = read_text(path);
    if (text.empty()) return;
    text[0] = static_cast<char>(text[0] == 'l' ? 'L' : 'l');
    write_text(path, text);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  // The file's current stat data written into its index entry, as an
  // assistant hiding an edit would.
  void forge_index_stat(const fs::path& path) {
    const std::string relative = path.lexically_relative(repo).string();
    Repository handle = open_repository(repo);
    git_index* raw = nullptr;
    check(git_repository_index(&raw, handle.get()));
    const Owned<git_index, git_index_free> index(raw);
    const git_index_entry* entry = git_index_get_bypath(index.get(), relative.c_str(), 0);
    struct stat st {};
    if (entry == nullptr || ::lstat(path.c_str(), &st) != 0) return;
    git_index_entry copy = *entry;
    copy.ctime = {static_cast<std::int32_t>(st.st_ctim.tv_sec),
                  static_cast<std::uint32_t>(st.st_ctim.tv_nsec)};
    copy.mtime = {static_cast<std::int32_t>(st.st_mtim.tv_sec),
                  static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    copy.ino = static_cast<std::uint32_t>(st.st_ino);
    copy.file_size = static_cast<std::uint32_t>(st.st_size);
    copy.uid = st.st_uid;
    copy.gid = st.st_gid;
    check(git_index_add(index.get(), &copy));
    check(git_index_write(index.get()));
  }

  // `git add -A`, without a process of its own.
  void stage_everything() {
    Repository handle = open_repository(repo);
    git_index* raw = nullptr;
    check(git_repository_index(&raw, handle.get()));
    const Owned<git_index, git_index_free> index(raw);
    check(git_index_add_all(index.get(), nullptr, GIT_INDEX_ADD_DEFAULT, nullptr, nullptr));
    check(git_index_update_all(index.get(), nullptr, nullptr, nullptr));
    check(git_index_write(index.get()));
  }

  void edit() {
    const fs::path path = any_file();
    std::error_code ec;
    switch (pick(11)) {
    case 0:
      rewrite_same_size(path);
      break;
    case 1:
      rewrite_same_size(path);
      forge_index_stat(path);
      break;
    case 2:
      if (!fs::is_directory(path)) write_text(path, fmt::format("longer text {}\n", pick(1000)));
      break;
    case 3:
      fs::rename(path, any_file(), ec);
      break;
    case 4:
      fs::permissions(path, fs::perms::owner_exec,
                      pick(2) == 0 ? fs::perm_options::add : fs::perm_options::remove, ec);
      break;
    case 5:
      fs::remove(path, ec);
      break;
    case 6:
      if (const fs::path fresh = repo / name(12 + pick(4)); !fs::is_directory(fresh))
        write_text(fresh, "new\n");
      break;
    case 7:
      write_text(repo / ".gitignore", pick(2) == 0 ? "*.log\n" : "*.log\nf1*\n");
      break;
    case 8:
      if (fs::is_regular_file(path)) {
        fs::remove(path, ec);
        write_text(path / "inside.txt", "inside\n");
      }
      break;
    case 9:
      stage_everything();
      break;
    default:
      break; // nothing at all
    }
  }
};

// What changed, by content alone and without any stat data: HEAD against the
// index by blob, the index against the files by blob and mode, and every
// file neither tracked nor ignored.
std::vector<std::string> changed_by_content(const fs::path& repo) {
  Repository handle = open_repository(repo);
  git_index* raw_index = nullptr;
  check(git_index_open(&raw_index, (repo / ".git" / "index").c_str()));
  const Owned<git_index, git_index_free> index(raw_index);
  std::set<std::string> changed;

  git_object* head = nullptr;
  check(git_revparse_single(&head, handle.get(), "HEAD^{tree}"));
  const Object head_tree(head);
  git_diff* raw_diff = nullptr;
  check(git_diff_tree_to_index(&raw_diff, handle.get(), reinterpret_cast<git_tree*>(head),
                               index.get(), nullptr));
  const Owned<git_diff, git_diff_free> diff(raw_diff);
  for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i)
    changed.insert(git_diff_get_delta(diff.get(), i)->new_file.path);

  std::set<std::string> tracked;
  for (std::size_t i = 0; i < git_index_entrycount(index.get()); ++i) {
    const git_index_entry* entry = git_index_get_byindex(index.get(), i);
    tracked.insert(entry->path);
    const fs::path file = repo / entry->path;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      changed.insert(entry->path);
      continue;
    }
    const unsigned mode = (st.st_mode & S_IXUSR) != 0 ? 0100755 : 0100644;
    git_oid blob;
    check(git_repository_hashfile(&blob, handle.get(), file.c_str(), GIT_OBJECT_BLOB, nullptr));
    if (mode != entry->mode || !git_oid_equal(&blob, &entry->id)) changed.insert(entry->path);
  }

  for (auto it = fs::recursive_directory_iterator(repo); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string relative = it->path().lexically_relative(repo).string();
    if (relative == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || tracked.count(relative) != 0) continue;
    int ignored = 0;
    check(git_ignore_path_is_ignored(&ignored, handle.get(), relative.c_str()));
    if (ignored == 0) changed.insert(relative);
  }
  return {changed.begin(), changed.end()};
}

// How a look opens the checkout: plainly, or through its pin, as a run
// does, where the index ovrin writes is its own to vouch for.
enum class Opening { plainly, as_a_run };

class SweepMemory : public ::testing::TestWithParam<Opening> {};

TEST_P(SweepMemory, TheRememberedLookListsWhatTheFullLookLists) {
  for (const unsigned seed : {7u, 1234u, 99991u}) {
    DozenFileCheckout w(seed);
    std::optional<CheckoutPin> pin;
    if (GetParam() == Opening::as_a_run) pin = pin_checkout(w.repo);
    const auto open = [&] { return pin ? open_pinned_checkout(*pin) : open_repository(w.repo); };
    CheckoutMemory memory = remember_fresh_checkout(*open());
    for (int step = 0; step < kSteps; ++step) {
      const int edits = w.pick(4);
      for (int i = 0; i < edits; ++i)
        w.edit();
      // Now and then the clock moves past the edits, so the next walk
      // vouches for them; otherwise they are still in its tick.
      if (w.pick(3) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(6));

      const std::vector<std::string> expected = changed_by_content(w.repo);
      CheckoutMemory none;
      const SweepOutcome full =
          sweep_checkout(*open(), none, LookDepth::full, never, checkout_identity);
      ASSERT_EQ(sorted(full.changed), expected) << "seed " << seed << ", step " << step;
      const bool commit = w.pick(3) == 0;
      const SweepOutcome remembered = sweep_checkout(
          *open(), memory, LookDepth::remembered,
          [&](const std::vector<std::string>&) -> std::optional<std::string> {
            if (commit) return "sweep\n";
            return std::nullopt;
          },
          checkout_identity);
      ASSERT_EQ(sorted(remembered.changed), expected) << "seed " << seed << ", step " << step;
      if (commit && !full.changed.empty()) {
        CheckoutMemory after;
        EXPECT_EQ(sweep_checkout(*open(), after, LookDepth::full, never, checkout_identity).changed,
                  std::vector<std::string>{})
            << "seed " << seed << ", step " << step;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Looks, SweepMemory, ::testing::Values(Opening::plainly, Opening::as_a_run),
                         [](const auto& info) {
                           return info.param == Opening::plainly ? "OpenedPlainly"
                                                                 : "OpenedAsARunOpensIt";
                         });

} // namespace
} // namespace ovrin::git
