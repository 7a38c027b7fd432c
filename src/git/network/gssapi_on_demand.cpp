/*
 * Defines the GSS-API functions themselves, so the program links without the Kerberos library and
 * starts without loading it. Each exported function takes its pointer from `library()`, whose
 * first call opens the shared object and looks up the symbols, and hands it to `forward` with the
 * caller's arguments. `forward` calls through the pointer, or answers a fixed failure when it is
 * null. The table of pointers is the only state the functions share, and it is not written again
 * after the first load.
 */
#include "git/network/gssapi_on_demand.hpp"

#include <dlfcn.h>
#include <mutex>

namespace {

// The status every call answers when the library cannot be loaded: a
// failure libgit2 reports as Negotiate being unavailable.
constexpr OM_uint32 gss_failure = OM_uint32{13} << 16;

// The pointer types come from the declarations in the header. `dlsym` checks no signature, so
// those declarations must match the library's binary interface exactly.
struct Library {
  decltype(&gss_import_name) import_name = nullptr;
  decltype(&gss_release_name) release_name = nullptr;
  decltype(&gss_indicate_mechs) indicate_mechs = nullptr;
  decltype(&gss_release_oid_set) release_oid_set = nullptr;
  decltype(&gss_init_sec_context) init_sec_context = nullptr;
  decltype(&gss_delete_sec_context) delete_sec_context = nullptr;
  decltype(&gss_release_buffer) release_buffer = nullptr;
  decltype(&gss_display_status) display_status = nullptr;
};

// `F` is deduced from the member, which gives the cast its type. A symbol the library lacks leaves
// null here, so one missing function fails alone and the others still work.
template <class F> void resolve(void* handle, F& function, const char* name) {
  function = reinterpret_cast<F>(::dlsym(handle, name));
}

// The library, loaded on the first call and kept for the life of the
// process; every member stays null when it is missing.
const Library& library() {
  static Library loaded;
  static std::once_flag once;
  // Threads that arrive during the first load wait until the pointers are filled. A failed load
  // also counts as done, so it is not tried again in this process.
  std::call_once(once, [] {
    // `RTLD_LOCAL` keeps the library's `gss_*` names out of the global lookup, where they would
    // meet the same names defined below. The handle is never closed, because the pointers are
    // valid only while the library stays loaded.
    void* handle = ::dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    resolve(handle, loaded.import_name, "gss_import_name");
    resolve(handle, loaded.release_name, "gss_release_name");
    resolve(handle, loaded.indicate_mechs, "gss_indicate_mechs");
    resolve(handle, loaded.release_oid_set, "gss_release_oid_set");
    resolve(handle, loaded.init_sec_context, "gss_init_sec_context");
    resolve(handle, loaded.delete_sec_context, "gss_delete_sec_context");
    resolve(handle, loaded.release_buffer, "gss_release_buffer");
    resolve(handle, loaded.display_status, "gss_display_status");
  });
  return loaded;
}

template <class F, class... Args> OM_uint32 forward(F function, OM_uint32* minor, Args... args) {
  if (function == nullptr) {
    // Gives the caller a defined minor status. The other output arguments stay untouched on this
    // path.
    if (minor != nullptr) *minor = 0;
    return gss_failure;
  }
  return function(minor, args...);
}

// 1.2.840.113554.1.2.1.4, the standard OID of the host-based service name
// type. libgit2 reads the variable before its first call, so it cannot come
// from the library; the library compares name types by value.
unsigned char hostbased_service_oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7,
                                         0x12, 0x01, 0x02, 0x01, 0x04};
gss_OID_desc hostbased_service = {sizeof hostbased_service_oid, hostbased_service_oid};

} // namespace

extern "C" {

gss_OID GSS_C_NT_HOSTBASED_SERVICE = &hostbased_service;

OM_uint32 gss_import_name(OM_uint32* minor, gss_buffer_t name, gss_OID name_type,
                          gss_name_t* imported) {
  return forward(library().import_name, minor, name, name_type, imported);
}

OM_uint32 gss_release_name(OM_uint32* minor, gss_name_t* name) {
  return forward(library().release_name, minor, name);
}

OM_uint32 gss_indicate_mechs(OM_uint32* minor, gss_OID_set* mechanisms) {
  return forward(library().indicate_mechs, minor, mechanisms);
}

OM_uint32 gss_release_oid_set(OM_uint32* minor, gss_OID_set* set) {
  return forward(library().release_oid_set, minor, set);
}

// `forward` deduces its argument types here, so the order must follow the declaration by hand:
// swapping `flags` with `lifetime`, both `OM_uint32`, would still compile.
OM_uint32 gss_init_sec_context(OM_uint32* minor, gss_cred_id_t credential, gss_ctx_id_t* context,
                               gss_name_t target, gss_OID mechanism, OM_uint32 flags,
                               OM_uint32 lifetime, gss_channel_bindings_t bindings,
                               gss_buffer_t input, gss_OID* actual_mechanism, gss_buffer_t output,
                               OM_uint32* returned_flags, OM_uint32* returned_lifetime) {
  return forward(library().init_sec_context, minor, credential, context, target, mechanism, flags,
                 lifetime, bindings, input, actual_mechanism, output, returned_flags,
                 returned_lifetime);
}

OM_uint32 gss_delete_sec_context(OM_uint32* minor, gss_ctx_id_t* context, gss_buffer_t output) {
  return forward(library().delete_sec_context, minor, context, output);
}

OM_uint32 gss_release_buffer(OM_uint32* minor, gss_buffer_t buffer) {
  return forward(library().release_buffer, minor, buffer);
}

// Without the library this fails too and leaves `text` unfilled, so there are no words for the
// failure that `forward` itself answers.
OM_uint32 gss_display_status(OM_uint32* minor, OM_uint32 status, int status_type, gss_OID mechanism,
                             OM_uint32* message_context, gss_buffer_t text) {
  return forward(library().display_status, minor, status, status_type, mechanism, message_context,
                 text);
}

} // extern "C"
