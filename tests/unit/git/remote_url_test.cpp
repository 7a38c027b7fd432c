#include "base/error.hpp"
#include "git/remote_url.hpp"

#include <gtest/gtest.h>

namespace ovrin::git {
namespace {

TEST(NormalizeRemoteUrl, DecidesBetweenALocalPathAndANetworkRemote) {
  struct Case {
    const char* remote;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"file:///tmp/x", "/tmp/x"},
      {"file://relative/x", "relative/x"},
      {"file:///srv/a%20b", "/srv/a%20b"}, // nothing is decoded
      {"https://github.com/o/r.git", std::nullopt},
      {"ssh://git@host/r.git", std::nullopt},
      {"git://host/r", std::nullopt},
      {"/srv/a://b", std::nullopt}, // "://" anywhere makes it a network remote
      {"git@github.com:o/r.git", std::nullopt},
      {"host:repo", std::nullopt},
      {"./dir:with:colons", "./dir:with:colons"},
      {"/srv/a:b", "/srv/a:b"},
      {"C:\\work\\repo", "C:\\work\\repo"},
      {"c:/work/repo", "c:/work/repo"},
      {"C:", std::nullopt},
      {"file:/x", std::nullopt},
      {"/srv/repo", "/srv/repo"},
      {"relative/repo", "relative/repo"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalize_remote_url(c.remote), c.path) << c.remote;
}

// A password written into a remote never reaches a log line.
TEST(RemoteForDisplay, HidesOnlyAPasswordInTheUserPart) {
  const struct {
    std::string_view remote, shown;
  } cases[] = {
      {"https://user:s3cret@host/acme/r.git", "https://user:***@host/acme/r.git"},
      {"https://user:p@ss@host:8443/r", "https://user:***@host:8443/r"},
      {"https://x-access-token:t@host", "https://x-access-token:***@host"},
      {"https://user@host/r", "https://user@host/r"},
      {"https://host/a:b@c", "https://host/a:b@c"},
      {"git@github.com:acme/r.git", "git@github.com:acme/r.git"},
      {"/srv/git/r.git", "/srv/git/r.git"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(remote_for_display(c.remote), c.shown) << c.remote;
}

TEST(IsSshRemote, NamesTheRemotesReachedThroughSsh) {
  for (const char* remote : {"ssh://h/r", "ssh+git://h/r", "git+ssh://h/r", "git@h:o/r", "h:r"})
    EXPECT_TRUE(is_ssh_remote(remote)) << remote;
  for (const char* remote :
       {"https://h/r", "http://h/r", "git://h/r", "file:///r", "/srv/r", "./a:b", "C:/r", ""})
    EXPECT_FALSE(is_ssh_remote(remote)) << remote;
}

TEST(ParseSshRemote, SplitsHostPortAndPathAsGitDoes) {
  struct Case {
    const char* remote;
    const char* host;
    std::optional<std::string> port;
    const char* path;
  };
  const Case cases[] = {
      {"ssh://git@example.com:2222/srv/repo.git", "git@example.com", "2222", "/srv/repo.git"},
      {"ssh://example.com/srv/repo", "example.com", std::nullopt, "/srv/repo"},
      {"ssh://host/~alice/repo", "host", std::nullopt, "~alice/repo"},
      {"git+ssh://h/a%20b", "h", std::nullopt, "/a b"},
      {"ssh+git://u%40corp@h/r", "u@corp@h", std::nullopt, "/r"},
      {"ssh://[::1]:22/r", "::1", "22", "/r"},
      {"ssh://user@[fe80::1]/r", "user@fe80::1", std::nullopt, "/r"},
      {"git@github.com:owner/repo.git", "git@github.com", std::nullopt, "owner/repo.git"},
      {"host:~/repo", "host", std::nullopt, "~/repo"},
      {"host:/abs/a:b", "host", std::nullopt, "/abs/a:b"},
      {"[host:2222]:repo", "host", "2222", "repo"},
      {"[git@host:2222]:repo", "git@host", "2222", "repo"},
      {"user@[::1]:repo", "user@::1", std::nullopt, "repo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    const SshTarget target = parse_ssh_remote(c.remote);
    EXPECT_EQ(target.host, c.host);
    EXPECT_EQ(target.port, c.port);
    EXPECT_EQ(target.path, c.path);
  }
}

TEST(ParseSshRemote, RefusesWhatIsNotAnSshRemote) {
  for (const char* remote :
       {"https://h/r", "/srv/repo", "ssh://", "ssh://user@/r", "ssh://h:port/r", ":repo"}) {
    try {
      parse_ssh_remote(remote);
      ADD_FAILURE() << "accepted " << remote;
    } catch (const Error& e) {
      EXPECT_EQ(e.render(), std::string("`") + remote + "` is not an ssh remote");
    }
  }
}

} // namespace
} // namespace ovrin::git
