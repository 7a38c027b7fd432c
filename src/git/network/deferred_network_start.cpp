#include "git/network/deferred_network_start.hpp"

#include <atomic>
#include <git2.h>
#include <mutex>

// The entry points into libgit2's mbedTLS code from the rest of libgit2, and
// libssh2's start. `__real_*` is the library's own; the `__wrap_*` below is
// what libgit2 calls instead. Arguments pass through untouched, so their
// types are left opaque.
extern "C" {
int __real_git_mbedtls_stream_global_init(void);
int __real_git_mbedtls_stream_new(void** out, const char* host, const char* port);
int __real_git_mbedtls_stream_wrap(void** out, void* in, const char* host);
int __real_git_mbedtls__set_cert_location(const char* file, const char* path);
int __real_libssh2_init(int flags);
}

namespace {

struct PutOff {
  // True only while git_libgit2_init runs.
  std::atomic<bool> starting = false;
  // Whether libgit2 asked for its TLS set-up while it started.
  bool tls_asked = false;
  std::once_flag tls_done;
  int tls_status = 0;
};

PutOff& put_off() {
  static PutOff state;
  return state;
}

// libgit2's own TLS set-up, once, before its first use. A failure is kept
// and fails every later use, as a failed start would have left TLS unusable.
int start_tls() {
  PutOff& state = put_off();
  if (!state.tls_asked) return 0;
  std::call_once(state.tls_done,
                 [&] { state.tls_status = __real_git_mbedtls_stream_global_init(); });
  return state.tls_status;
}

} // namespace

extern "C" {

int __wrap_git_mbedtls_stream_global_init(void) {
  PutOff& state = put_off();
  if (!state.starting) return __real_git_mbedtls_stream_global_init();
  state.tls_asked = true;
  return 0;
}

int __wrap_git_mbedtls_stream_new(void** out, const char* host, const char* port) {
  if (const int status = start_tls(); status < 0) return status;
  return __real_git_mbedtls_stream_new(out, host, port);
}

int __wrap_git_mbedtls_stream_wrap(void** out, void* in, const char* host) {
  if (const int status = start_tls(); status < 0) return status;
  return __real_git_mbedtls_stream_wrap(out, in, host);
}

int __wrap_git_mbedtls__set_cert_location(const char* file, const char* path) {
  if (const int status = start_tls(); status < 0) return status;
  return __real_git_mbedtls__set_cert_location(file, path);
}

int __wrap_libssh2_init(int flags) {
  // libssh2 starts itself, with these same flags, when its first session
  // is made.
  if (put_off().starting) return 0;
  return __real_libssh2_init(flags);
}

} // extern "C"

namespace ovrin::git {

void init_libgit2_without_network_setup() {
  PutOff& state = put_off();
  state.starting = true;
  git_libgit2_init();
  state.starting = false;
}

} // namespace ovrin::git
