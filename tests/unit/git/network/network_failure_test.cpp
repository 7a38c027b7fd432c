/*
 * Checks how error text is sorted into network failures, which a fetch may retry, and other
 * failures. is_network_failure looks for known phrases in a message, while
 * network_cause_for_libgit2_message supplies such a phrase where libgit2's own wording lacks one.
 * last_git_error joins the two by adding the cause to the error chain, so that the rendered text
 * is recognised.
 */
#include "git/libgit.hpp"
#include "git/network/network_failure.hpp"

#include <gtest/gtest.h>

namespace ovrin::git {
namespace {

TEST(IsNetworkFailure, MatchesAPhraseAnywhereInAnyLetterCase) {
  struct Case {
    const char* text;
    bool network;
  };
  // The 503 case matches through its HTTP 503 ending, since libgit2's wording alone is not a
  // phrase. The 404 case shows that not just any HTTP status counts.
  for (const Case& c : {
           Case{"fetching main from origin: failed to connect to 127.0.0.1: Connection refused",
                true},
           Case{"pushing: unexpected http status code: 503: HTTP 503", true},
           Case{"ssh: kex_exchange_identification: read: Connection reset by peer", true},
           Case{"Could Not Read From Remote Repository.", true},
           // A non-ASCII capital next to the phrase does not hide it.
           Case{"ÉCHEC: TIMED OUT", true},
           Case{"authentication failed — the server refused the token", false},
           Case{"! [rejected] refs/heads/main -> refs/ovrin/upstream/main (non-fast-forward)",
                false},
           Case{"http 404", false},
           Case{"", false},
       })
    EXPECT_EQ(is_network_failure(c.text), c.network) << c.text;
}

TEST(IsNetworkFailure, InvalidUtf8IsReadLossily) {
  // Bytes that are not valid UTF-8 must neither raise an error nor hide a phrase after them.
  EXPECT_TRUE(is_network_failure("\xff\xfe early EOF"));
  EXPECT_FALSE(is_network_failure("\xff\xfe"));
}

TEST(NetworkCause, GivesLibgit2sOwnWordingsTheUsualPhrase) {
  // The host is cut out of libgit2's text and the resolver's reason after it is dropped.
  EXPECT_EQ(network_cause_for_libgit2_message(
                "failed to resolve address for nowhere.invalid: Name or service not known"),
            "could not resolve host nowhere.invalid");
  EXPECT_EQ(network_cause_for_libgit2_message("unexpected http status code: 502"), "http 502");
  // With no status number after the colon there is nothing to build a phrase from.
  EXPECT_EQ(network_cause_for_libgit2_message("unexpected http status code: "), std::nullopt);
  EXPECT_EQ(network_cause_for_libgit2_message("reference 'refs/heads/x' not found"), std::nullopt);
  // The server hung up while the pack was still going out: git's own words
  // for it are a phrase, libgit2's are not.
  EXPECT_EQ(network_cause_for_libgit2_message("error sending data: Broken pipe"),
            "the remote end hung up unexpectedly");
  // Already a phrase; nothing to add.
  EXPECT_EQ(network_cause_for_libgit2_message("error sending data: Connection reset by peer"),
            std::nullopt);
}

TEST(NetworkCause, TheLibgit2ErrorCarriesItSoARetrySeesIt) {
  // libgit2 has to be initialised before its error functions are used directly.
  ensure_libgit2();
  for (const std::string message :
       {"unexpected http status code: 503", "error sending data: Broken pipe"}) {
    // Confirms that the raw message is not recognised, so the match below can only come from the
    // added cause.
    EXPECT_FALSE(is_network_failure(message));
    git_error_set_str(GIT_ERROR_NET, message.c_str());
    const Error e = last_git_error(-1);
    EXPECT_EQ(e.chain().front(), message);
    EXPECT_TRUE(is_network_failure(e.render())) << e.render();
    // The error is kept per thread, so it is cleared before the next message is set.
    git_error_clear();
  }
  git_error_set_str(GIT_ERROR_NET, "unexpected http status code: 503");
  // Rendering joins the chain with colons, libgit2's message first and the added cause last.
  EXPECT_EQ(last_git_error(-1).render(), "unexpected http status code: 503: http 503");
  git_error_clear();
}

} // namespace
} // namespace ovrin::git
