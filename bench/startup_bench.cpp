// Start-up cost of one-shot commands, against `git --version` in the same run.
// `ovrin list` runs over a registry of three repositories whose checkouts are
// real git repositories, so the figure includes loading the workspace, the
// registry and asking libgit2 for each remote.

#include "command_timing.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  char pattern[] = "/tmp/ovrin-bench-XXXXXX";
  const fs::path scratch = ::mkdtemp(pattern);
  const fs::path home = scratch / "home";
  fs::create_directories(home);
  std::ofstream registry(home / "repos.toml");
  registry << "root = \"" << (scratch / "src").string() << "\"\n";
  for (const char* name : {"alpha", "beta", "gamma"}) {
    const fs::path checkout = scratch / "src" / name;
    fs::create_directories(checkout);
    const std::string init = "git init -q '" + checkout.string() + "' && git -C '" +
                             checkout.string() + "' remote add origin https://github.com/acme/" +
                             name + ".git";
    if (std::system(init.c_str()) != 0) return 1;
    registry << "\n[repos." << name << "]\n";
  }
  registry.close();

  const std::vector<std::pair<std::string, std::string>> env = {{"OVRIN_HOME", home.string()}};
  const std::vector<ovrin::bench::TimedCommand> commands = {
      {"git --version", {"git", "--version"}, {}},
      {"ovrin --version", {OVRIN_BINARY, "--version"}, env},
      {"ovrin list (3 repos)", {OVRIN_BINARY, "list"}, env},
  };
  const auto timings = ovrin::bench::time_commands(commands, rounds);
  ovrin::bench::print_ratios(commands, timings);
  fs::remove_all(scratch);
  return 0;
}
