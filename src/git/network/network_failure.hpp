#pragma once
// Which failures of talking to a remote are worth another attempt: the ones
// whose words say the network or the server was in the way, not that the
// request itself was wrong. Fetching and pushing both retry on this test, so
// it lives in one place.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace ovrin::git {

// The phrases that mark a network failure, all lower case, in the order they
// are tried.
inline constexpr std::array<std::string_view, 25> network_failure_phrases = {
    "could not resolve host",
    "connection timed out",
    "connection reset",
    "connection refused",
    "operation timed out",
    "timed out",
    "failed to connect",
    "early eof",
    "unable to access",
    "the remote end hung up unexpectedly",
    "recv failure",
    "send failure",
    "empty reply from server",
    "ssh_exchange_identification",
    "kex_exchange_identification",
    "too many authentication failures",
    "rate limit",
    "network is unreachable",
    "temporary failure in name resolution",
    "could not read from remote repository",
    "remote hung up",
    "http 500",
    "http 502",
    "http 503",
    "http 429",
};

// Yes when `text`, lower-cased letter by letter (not only ASCII), holds one
// of the phrases. Invalid UTF-8 is decoded lossily first.
bool is_network_failure(std::string_view text);

// libgit2 words three network failures its own way, and none holds a
// phrase: "failed to resolve address for {host}: ...", "unexpected http
// status code: {code}" and "error sending data: Broken pipe" (the server
// closed the connection while the request was still being sent). For those
// this gives the phrase-bearing cause to add to the error ("could not resolve
// host {host}", "http {code}", "the remote end hung up unexpectedly"); nullopt
// for every other text.
std::optional<std::string> network_cause_for_libgit2_message(std::string_view message);

} // namespace ovrin::git
