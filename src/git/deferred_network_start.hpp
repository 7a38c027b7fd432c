#pragma once
// Starting libgit2 without its network set-up. git_libgit2_init readies
// HTTPS and SSH for the whole process: it parses every certificate of the
// system's CA bundle, gathers entropy for mbedTLS's random generator and
// starts libssh2, which starts OpenSSL. Every command that opens a
// repository starts libgit2, while most never connect anywhere, so each of
// those steps is put off until it is needed:
//
// - the CA bundle it asks for is only noted; ensure_certificate_locations
//   (libgit.hpp) loads it before the first connection;
// - the random generator is seeded on its first use, inside the first TLS
//   handshake, so nothing can draw from it unseeded;
// - libssh2 starts itself when its first session is made.
//
// This works through the linker: libgit2's calls to those functions are
// redirected here with `--wrap` (see CMakeLists.txt).

namespace ovrin::git {

// Calls git_libgit2_init with the steps above put off. Called once, by
// ensure_libgit2.
void init_libgit2_without_network_setup();

// The certificate file and directory libgit2 asked to trust while it
// started; either or both may be null.
struct CertificateLocations {
  const char* file = nullptr;
  const char* dir = nullptr;
};
CertificateLocations system_certificate_locations();

} // namespace ovrin::git
