// libgit2's Kerberos calls reach the system's GSS-API library, loaded on the
// first call: the name type libgit2 passes is one the library knows, and the
// mechanisms libgit2 looks for are offered.

#include "git/network/gssapi_on_demand.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace {

constexpr OM_uint32 gss_complete = 0;

std::string_view bytes_of(const gss_OID_desc& oid) {
  return {static_cast<const char*>(oid.elements), oid.length};
}

TEST(GssapiOnDemand, TheServiceNameTypeIsTheLibrarysOwn) {
  // The library takes any name type at import and only compares it later, so
  // the bytes are compared with its own here.
  void* handle = ::dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  const auto* theirs = static_cast<gss_OID*>(::dlsym(handle, "GSS_C_NT_HOSTBASED_SERVICE"));
  ASSERT_NE(theirs, nullptr);
  EXPECT_EQ(bytes_of(*GSS_C_NT_HOSTBASED_SERVICE), bytes_of(**theirs));
  ::dlclose(handle);
}

TEST(GssapiOnDemand, AServiceNameImportsAndIsReleased) {
  // What libgit2 asks for when a server answers "WWW-Authenticate: Negotiate".
  std::string service = "HTTP@git.example.test";
  gss_buffer_desc name{service.size(), service.data()};
  OM_uint32 minor = 0;
  gss_name_t imported = nullptr;
  ASSERT_EQ(gss_import_name(&minor, &name, GSS_C_NT_HOSTBASED_SERVICE, &imported), gss_complete)
      << "minor status " << minor;
  ASSERT_NE(imported, nullptr);
  EXPECT_EQ(gss_release_name(&minor, &imported), gss_complete);
  EXPECT_EQ(imported, nullptr);
}

TEST(GssapiOnDemand, OffersTheMechanismsNegotiateUses) {
  OM_uint32 minor = 0;
  gss_OID_set mechanisms = nullptr;
  ASSERT_EQ(gss_indicate_mechs(&minor, &mechanisms), gss_complete) << "minor status " << minor;
  ASSERT_NE(mechanisms, nullptr);
  const std::string_view spnego = "\x2b\x06\x01\x05\x05\x02";
  const std::string_view kerberos = "\x2a\x86\x48\x86\xf7\x12\x01\x02\x02";
  bool has_spnego = false;
  bool has_kerberos = false;
  for (std::size_t i = 0; i < mechanisms->count; ++i) {
    has_spnego = has_spnego || bytes_of(mechanisms->elements[i]) == spnego;
    has_kerberos = has_kerberos || bytes_of(mechanisms->elements[i]) == kerberos;
  }
  EXPECT_TRUE(has_spnego);
  EXPECT_TRUE(has_kerberos);
  EXPECT_EQ(gss_release_oid_set(&minor, &mechanisms), gss_complete);
}

TEST(GssapiOnDemand, AnUnknownStatusIsStillDescribed) {
  // libgit2 words a failed exchange with the library's own text.
  OM_uint32 minor = 0;
  OM_uint32 context = 0;
  gss_buffer_desc text{0, nullptr};
  const OM_uint32 bad_name = OM_uint32{2} << 16;
  ASSERT_EQ(gss_display_status(&minor, bad_name, 1, nullptr, &context, &text), gss_complete);
  EXPECT_GT(text.length, 0u);
  EXPECT_EQ(gss_release_buffer(&minor, &text), gss_complete);
}

} // namespace
