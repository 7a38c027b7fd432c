// Finding a program along PATH as a spawn would.

#include "base/env.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ovrin::env {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Changes the working directory for one test.
class ScopedCwd {
public:
  explicit ScopedCwd(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~ScopedCwd() { fs::current_path(old_); }

private:
  fs::path old_;
};

TEST(FindOnPath, TakesTheFirstRegularFileAlongPath) {
  TempDir dir;
  fs::create_directories(dir / "a/d2");         // a directory is no program
  write_text(dir / "b/d2", "not executable\n"); // the executable bit is not looked at
  ::chmod((dir / "b/d2").c_str(), 0644);
  fs::create_directories(dir / "c");
  fs::create_symlink(dir / "b/d2", dir / "c/d2");
  fs::create_directories(dir / "d");
  fs::create_symlink(dir / "gone", dir / "d/d2");
  const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string(),
                    d = (dir / "d").string();

  ScopedEnv env;
  env.unset("PATH");
  EXPECT_EQ(find_on_path("d2"), std::nullopt);

  env.set("PATH", a + ":" + b);
  EXPECT_EQ(find_on_path("d2"), dir / "b/d2");
  env.set("PATH", d + ":" + c + ":" + b);
  EXPECT_EQ(find_on_path("d2"), dir / "c/d2");
  env.set("PATH", a + ":" + d);
  EXPECT_EQ(find_on_path("d2"), std::nullopt);

  ScopedCwd cwd(dir / "b");
  env.set("PATH", a + "::" + c);
  EXPECT_EQ(find_on_path("d2"), fs::path("d2"));
}

} // namespace
} // namespace ovrin::env
