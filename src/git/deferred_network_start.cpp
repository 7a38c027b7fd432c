#include "git/deferred_network_start.hpp"

#include <atomic>
#include <git2.h>
#include <libssh2.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/x509_crt.h>
#include <mutex>

// The libraries' own functions, which the wrappers below call through to.
extern "C" {
int __real_mbedtls_x509_crt_parse_file(mbedtls_x509_crt* chain, const char* path);
int __real_mbedtls_x509_crt_parse_path(mbedtls_x509_crt* chain, const char* path);
void __real_mbedtls_entropy_init(mbedtls_entropy_context* entropy);
void __real_mbedtls_entropy_free(mbedtls_entropy_context* entropy);
int __real_mbedtls_ctr_drbg_seed(mbedtls_ctr_drbg_context* generator,
                                 int (*source)(void*, unsigned char*, size_t), void* source_state,
                                 const unsigned char* custom, size_t custom_length);
int __real_mbedtls_ctr_drbg_random(void* generator, unsigned char* output, size_t length);
int __real_libssh2_init(int flags);
}

namespace {

// What libgit2 asked for while it started, to be done later.
struct PutOff {
  // True only while git_libgit2_init runs; libgit2's later calls, and every
  // call from elsewhere, go straight through.
  std::atomic<bool> starting = false;

  ovrin::git::CertificateLocations certificates;

  // libgit2's random generator and entropy pool, and what it seeds the one
  // from the other with.
  mbedtls_entropy_context* entropy = nullptr;
  mbedtls_ctr_drbg_context* generator = nullptr;
  int (*source)(void*, unsigned char*, size_t) = nullptr;
  void* source_state = nullptr;
  const unsigned char* custom = nullptr;
  size_t custom_length = 0;
  std::once_flag seeded;
  std::atomic<bool> entropy_made = false;
  int seed_status = 0;
};

PutOff& put_off() {
  static PutOff state;
  return state;
}

// Seeds the generator libgit2 set up, once, with what it asked for: the
// entropy pool made first, then the seed drawn from it. A failure is kept
// and answers every draw, so a handshake fails rather than use an unseeded
// generator.
int seed_put_off_generator(PutOff& state) {
  std::call_once(state.seeded, [&] {
    if (state.entropy != nullptr) {
      __real_mbedtls_entropy_init(state.entropy);
      state.entropy_made = true;
    }
    state.seed_status = __real_mbedtls_ctr_drbg_seed(
        state.generator, state.source, state.source_state, state.custom, state.custom_length);
  });
  return state.seed_status;
}

} // namespace

extern "C" {

int __wrap_mbedtls_x509_crt_parse_file(mbedtls_x509_crt* chain, const char* path) {
  PutOff& state = put_off();
  if (!state.starting) return __real_mbedtls_x509_crt_parse_file(chain, path);
  state.certificates.file = path;
  return 0;
}

int __wrap_mbedtls_x509_crt_parse_path(mbedtls_x509_crt* chain, const char* path) {
  PutOff& state = put_off();
  if (!state.starting) return __real_mbedtls_x509_crt_parse_path(chain, path);
  state.certificates.dir = path;
  return 0;
}

void __wrap_mbedtls_entropy_init(mbedtls_entropy_context* entropy) {
  PutOff& state = put_off();
  if (!state.starting) return __real_mbedtls_entropy_init(entropy);
  state.entropy = entropy;
}

void __wrap_mbedtls_entropy_free(mbedtls_entropy_context* entropy) {
  PutOff& state = put_off();
  // A pool put off and never drawn from was never made.
  if (entropy != nullptr && entropy == state.entropy && !state.entropy_made) return;
  __real_mbedtls_entropy_free(entropy);
}

int __wrap_mbedtls_ctr_drbg_seed(mbedtls_ctr_drbg_context* generator,
                                 int (*source)(void*, unsigned char*, size_t), void* source_state,
                                 const unsigned char* custom, size_t custom_length) {
  PutOff& state = put_off();
  if (!state.starting)
    return __real_mbedtls_ctr_drbg_seed(generator, source, source_state, custom, custom_length);
  state.generator = generator;
  state.source = source;
  state.source_state = source_state;
  state.custom = custom;
  state.custom_length = custom_length;
  return 0;
}

int __wrap_mbedtls_ctr_drbg_random(void* generator, unsigned char* output, size_t length) {
  PutOff& state = put_off();
  if (generator != nullptr && generator == static_cast<void*>(state.generator))
    if (const int status = seed_put_off_generator(state); status != 0) return status;
  return __real_mbedtls_ctr_drbg_random(generator, output, length);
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

CertificateLocations system_certificate_locations() {
  return put_off().certificates;
}

} // namespace ovrin::git
