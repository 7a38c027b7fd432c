#pragma once
// libgit2's own HTTP and HTTPS transport, with what it reads and writes for
// git counted (network_stream.hpp's `PayloadCount`): the response bodies it
// hands to git and the requests git gives it, above TLS and HTTP. The
// connections under it hold the low-speed limit to that count, so a server
// that keeps a connection busy with tiny TLS records, or with headers that
// never end, and sends git nothing, is given up on as a silent one is.

#include <git2.h>

namespace ovrin::git {

// A transport factory for `git_remote_callbacks::transport`, for a remote
// whose URL is http:// or https://.
int make_payload_counted_http_transport(git_transport** out, git_remote* owner);

} // namespace ovrin::git
