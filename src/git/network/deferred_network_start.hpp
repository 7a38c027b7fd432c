#pragma once
// Starting libgit2 without its network set-up. git_libgit2_init readies
// HTTPS and SSH for the whole process: it parses every certificate of the
// system's CA bundle, gathers entropy for mbedTLS's random generator, builds
// its TLS configuration and starts libssh2, which starts OpenSSL. Every
// command that opens a repository starts libgit2, while most never connect
// anywhere, so:
//
// - libgit2's TLS set-up is done, exactly as libgit2 does it, the first time
//   anything needs it: a TLS connection, or a change of the certificate
//   locations (ensure_certificate_locations in libgit.hpp, which every
//   connection calls first);
// - libssh2 starts itself when its first session is made.
//
// This works through the linker: libgit2's calls between its own TLS code
// and the rest of it, and to libssh2_init, are redirected here with `--wrap`
// (see CMakeLists.txt).

namespace ovrin::git {

// Calls git_libgit2_init with the steps above put off. Called once, by
// ensure_libgit2.
void init_libgit2_without_network_setup();

} // namespace ovrin::git
