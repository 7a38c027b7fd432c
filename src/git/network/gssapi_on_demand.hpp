#pragma once
// The GSS-API calls libgit2 makes for "Negotiate" (Kerberos) authentication
// over HTTPS, defined by gssapi_on_demand.cpp: each loads the system's
// libgssapi_krb5 on its first use and forwards to it. Linking that library
// outright loads it and the six libraries it needs at every start of every
// command, while only a server that asks for Negotiate ever needs it.
//
// Only the C types the calls pass are declared here (after the standard C
// bindings), since the library's own headers are not installed with it.

#include <cstddef>
#include <cstdint>

extern "C" {

using OM_uint32 = std::uint32_t;

struct gss_buffer_desc_struct {
  std::size_t length;
  void* value;
};
using gss_buffer_desc = gss_buffer_desc_struct;
using gss_buffer_t = gss_buffer_desc_struct*;

struct gss_OID_desc_struct {
  OM_uint32 length;
  void* elements;
};
using gss_OID_desc = gss_OID_desc_struct;
using gss_OID = gss_OID_desc_struct*;

struct gss_OID_set_desc_struct {
  std::size_t count;
  gss_OID elements;
};
using gss_OID_set = gss_OID_set_desc_struct*;

// Handles the library owns; callers only pass them back.
using gss_name_t = struct gss_name_struct*;
using gss_ctx_id_t = struct gss_ctx_id_struct*;
using gss_cred_id_t = struct gss_cred_id_struct*;
using gss_channel_bindings_t = struct gss_channel_bindings_struct*;

// The name type of "service@host" names.
extern gss_OID GSS_C_NT_HOSTBASED_SERVICE;

OM_uint32 gss_import_name(OM_uint32* minor, gss_buffer_t name, gss_OID name_type,
                          gss_name_t* imported);
OM_uint32 gss_release_name(OM_uint32* minor, gss_name_t* name);
OM_uint32 gss_indicate_mechs(OM_uint32* minor, gss_OID_set* mechanisms);
OM_uint32 gss_release_oid_set(OM_uint32* minor, gss_OID_set* set);
OM_uint32 gss_init_sec_context(OM_uint32* minor, gss_cred_id_t credential, gss_ctx_id_t* context,
                               gss_name_t target, gss_OID mechanism, OM_uint32 flags,
                               OM_uint32 lifetime, gss_channel_bindings_t bindings,
                               gss_buffer_t input, gss_OID* actual_mechanism, gss_buffer_t output,
                               OM_uint32* returned_flags, OM_uint32* returned_lifetime);
OM_uint32 gss_delete_sec_context(OM_uint32* minor, gss_ctx_id_t* context, gss_buffer_t output);
OM_uint32 gss_release_buffer(OM_uint32* minor, gss_buffer_t buffer);
OM_uint32 gss_display_status(OM_uint32* minor, OM_uint32 status, int status_type, gss_OID mechanism,
                             OM_uint32* message_context, gss_buffer_t text);

} // extern "C"
