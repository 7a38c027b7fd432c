#include "base/process.hpp"
#include "base/text.hpp"
#include "run/gate/gate_output.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace ovrin::run {
namespace {

using text::debug_quote;

TEST(FailureSignature, KeepsTellingLinesWithoutNumbersOrTheRunsDirectory) {
  struct Case {
    std::string_view output;
    std::string_view checkout;
    std::string_view signature;
  };
  const Case cases[] = {
      {"", "/w/r", ""},
      {"all good\n3 passed\n", "/w/r", ""},
      {"test result: FAILED. 3 passed; 1 failed; finished in 0.42s\n", "",
       "test result: FAILED. # passed; # failed; finished in #.#s"},
      // The test is on the lower-cased copy; the line keeps its case.
      {"ERROR: boom", "", "ERROR: boom"},
      {"  error: x \t\r\n", "", "error: x"},
      {"\xc2\xa0\xe3\x80\x80"
       "fatal: y\xe2\x80\x83\n",
       "", "fatal: y"}, // Unicode white space
      // The run's directory is taken out before its digits would be.
      {"error: /w/runs/0a1b/repo/src/lib.rs:12:5 mismatch", "/w/runs/0a1b/repo",
       "error: <run>/src/lib.rs:#:# mismatch"},
      {"Error at /w/r/a and /w/r/b", "/w/r", "Error at <run>/a and <run>/b"},
      {"took 12.5s at line 304: Timed Out", "", "took #.#s at line #: Timed Out"},
      {"one failed\nno problem here\ntwo: permission DENIED\r\nrefused 1\n", "",
       "one failed\ntwo: permission DENIED\nrefused #"},
      {"Unauthorized\npanicked at 'x'\ncannot open\ntimeout\n", "",
       "Unauthorized\npanicked at 'x'\ncannot open\ntimeout"},
      // Only ASCII letters are lower-cased: a non-ASCII spelling is no word.
      {"\xc3\x89RROR", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure_signature(c.checkout, c.output), c.signature) << debug_quote(c.output);
}

TEST(FailureSignature, EqualForOutputsThatDifferOnlyInNumbersAndRunDirectory) {
  EXPECT_EQ(
      failure_signature("/h/runs/1111/r",
                        "test result: FAILED. 3 passed; 1 failed; finished in 0.42s\n"
                        "error at /h/runs/1111/r/src/a.rs:10\n"),
      failure_signature("/h/runs/2222/r",
                        "noise 1\ntest result: FAILED. 5 passed; 1 failed; finished in 1.07s\n"
                        "error at /h/runs/2222/r/src/a.rs:99\nmore noise\n"));
  EXPECT_NE(failure_signature("", "error: a\n"), failure_signature("", "error: b\n"));
  // Order counts.
  EXPECT_NE(failure_signature("", "error: a\nerror: b\n"),
            failure_signature("", "error: b\nerror: a\n"));
  EXPECT_EQ(failure_excerpt("x\nfailed 1\ny\nerror 22\n", ""),
            (std::vector<std::string>{"failed #", "error #"}));
}

TEST(EnvironmentFailure, SixPassesInOrder) {
  struct Case {
    std::string_view gate;
    std::string_view output;
    std::optional<std::string_view> line;
  };
  constexpr std::string_view checkout = "/w/run/repo";
  const Case cases[] = {
      {"cargo test", "", std::nullopt},
      {"cargo test", "error: 3 tests failed\n", std::nullopt},
      // 1. Manifests.
      {"cargo test", "error: failed to load manifest for workspace member `/x/y`\n",
       "error: failed to load manifest for workspace member `/x/y`"},
      {"cargo test", "  error: No matching package named `foo` found  \n",
       "error: No matching package named `foo` found"},
      // 2. Files outside the checkout.
      {"cargo test", "Error: failed to read `/home/u/dep/Cargo.toml`\n",
       "Error: failed to read `/home/u/dep/Cargo.toml`"},
      {"cargo test", "Error: failed to read `/w/run/repo2/x`",
       "Error: failed to read `/w/run/repo2/x`"},
      {"cargo test", "error: failed to read `/etc/x", "error: failed to read `/etc/x"},
      {"cargo test", "Error: failed to read `src/lib.rs`\n", std::nullopt},
      {"cargo test", "Error: failed to read `/w/run/repo/src/x`\n", std::nullopt},
      {"cargo test", "Error: failed to read `/w/run/repo`\n", std::nullopt},
      {"cargo test", "Error: failed to read ``\n", std::nullopt},
      {"cargo test", "Error: Failed to read `/etc/x`\n", std::nullopt}, // case-sensitive phrase
      {"cargo test", "`/etc/x` failed to read\n", std::nullopt},        // the path comes after it
      // 3. uv tool sources.
      {"uv run pytest", "error: Distribution not found, see tool.uv.sources\n",
       "error: Distribution not found, see tool.uv.sources"},
      {"uv run pytest", "No such file: ../sources.toml\n", "No such file: ../sources.toml"},
      {"uv run pytest", "error: file does not exist\n", std::nullopt},
      // 4. Name resolution.
      {"npm test", "npm ERR! getaddrinfo ENOTFOUND registry.npmjs.org\n",
       "npm ERR! getaddrinfo ENOTFOUND registry.npmjs.org"},
      {"npm test", "Error: getaddrinfo ENOTFOUND\n", "Error: getaddrinfo ENOTFOUND"},
      // Python's import failure holds the same letters; it is the code's.
      {"python3 -m pytest -q", "E   ModuleNotFoundError: No module named 'yaml'\n", std::nullopt},
      {"go test ./...", "fatal: Could not resolve host: github.com\n",
       "fatal: Could not resolve host: github.com"},
      {"go test ./...", "dial tcp: Temporary failure in name resolution\n",
       "dial tcp: Temporary failure in name resolution"},
      // 5. The gate's program is missing.
      {"pytest -q", "sh: pytest: command not found\n", "sh: pytest: command not found"},
      {"uv run --frozen pytest -q", "sh: pytest: command not found\n", std::nullopt},
      {"/usr/local/bin/Make check", "bash: line 1: make: command not found\n",
       "bash: line 1: make: command not found"},
      {"pytest -q", "zsh: command not found: pytest\n", "zsh: command not found: pytest"},
      {"   ", "sh: pytest: command not found\n", std::nullopt},
      // dash, the /bin/sh of Debian-family systems, words it differently.
      {"pytest -q", "sh: 1: pytest: not found\n", "sh: 1: pytest: not found"},
      {"pytest -q", "/bin/sh: 1: pytest: not found\r\n", "/bin/sh: 1: pytest: not found"},
      {"uv run --frozen pytest -q", "sh: 1: pytest: not found\n", std::nullopt},
      {"uv run --frozen pytest -q", "/bin/sh: 1: uv: not found\n", "/bin/sh: 1: uv: not found"},
      {"\tMAKE check", "sh: 1: make: not found", "sh: 1: make: not found"},
      // A program run by its path is the repository's own, not the machine's.
      {"./run-tests.sh", "sh: 1: ./run-tests.sh: not found\n", std::nullopt},
      {"pytest -q", "error: pytest: not found in the index, retrying\n", std::nullopt},
      // 6. Any word of the gate missing: a later command, a module, a
      // program a runner was to spawn.
      {"make check && pytest -q", "sh: 1: pytest: not found\n", "sh: 1: pytest: not found"},
      {"cd sub; FOO=1 tox -e py", "bash: line 1: tox: command not found\n",
       "bash: line 1: tox: command not found"},
      {"python3 -m pytest -q", "/usr/bin/python3: No module named pytest\n",
       "/usr/bin/python3: No module named pytest"},
      {"uv run --frozen pytest -q", "error: Failed to spawn: `pytest`\n",
       "error: Failed to spawn: `pytest`"},
      {"python3 -m 'pytest'", "ModuleNotFoundError: No module named 'pytest'\n",
       "ModuleNotFoundError: No module named 'pytest'"},
      // A module the code imports is the code's failure, as is one whose
      // name only begins like a word of the gate; and an argument is no
      // command of the shell's.
      {"python3 -m pytest -q", "E   ModuleNotFoundError: No module named 'requests'\n",
       std::nullopt},
      {"python3 -m pytest -q", "No module named pytest_cov.plugin\n", std::nullopt},
      {"make test", "sh: 1: test: not found\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto line = is_environment_failure(c.gate, checkout, c.output);
    EXPECT_EQ(line, c.line ? std::optional<std::string>(*c.line) : std::nullopt)
        << c.gate << " / " << debug_quote(c.output);
  }
}

TEST(EnvironmentFailure, AnEarlierPassWinsOverAnEarlierLine) {
  const std::string output = "sh: 1: pytest: not found\n"
                             "getaddrinfo ENOTFOUND pypi.org\n"
                             "error: failed to load manifest for workspace member `/x`\n";
  EXPECT_EQ(is_environment_failure("pytest", "/w", output),
            "error: failed to load manifest for workspace member `/x`");
  EXPECT_EQ(
      is_environment_failure("pytest", "/w", "sh: pytest: command not found\nENOTFOUND pypi.org\n"),
      "ENOTFOUND pypi.org");
}

// Gates run through /bin/sh, whichever shell that is on this machine (dash on
// Debian-family systems, bash elsewhere): its own words for a missing gate
// program must read as the environment's failure.
TEST(EnvironmentFailure, TheMachinesShellReportingAMissingProgram) {
  testing::TempDir checkout;
  const std::string gate = "ovrin-no-such-gate-tool -q";
  process::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", gate};
  options.cwd = checkout.path();
  const process::Output output = process::run(options);
  ASSERT_EQ(output.status.code, 127) << output.err;
  const auto line = is_environment_failure(gate, checkout.path().string(), output.out + output.err);
  ASSERT_TRUE(line.has_value()) << output.err;
  EXPECT_NE(line->find("ovrin-no-such-gate-tool"), std::string::npos) << *line;
}

TEST(EnvironmentFailure, MessagesQuoteTheLine) {
  EXPECT_EQ(environment_failure_at_turn_zero_message("sh: 1: pytest: not found"),
            "gate fails on the environment at turn 0 — sh: 1: pytest: not found — ending "
            "misconfigured, no turn spent");
  EXPECT_EQ(environment_failure_message("ENOTFOUND x"),
            "gate fails on the environment — ENOTFOUND x — stopping rather than escalating");
}

} // namespace
} // namespace ovrin::run
