#include "git/network/http_payload.hpp"

#include "git/network/network_stream.hpp"

#include <git2/sys/transport.h>

namespace ovrin::git {

namespace {

// libgit2's HTTP subtransport, and the payload of every request it serves.
struct CountedSubtransport : git_smart_subtransport {
  git_smart_subtransport* inner = nullptr;
  PayloadCount count;
};

// One request of it. Everything the inner stream does, connecting, TLS and
// HTTP included, happens while its count is being made, so the connections
// it opens on the way hold their limits to it.
struct CountedStream : git_smart_subtransport_stream {
  git_smart_subtransport_stream* inner = nullptr;
  PayloadCount* count = nullptr;
};

CountedSubtransport& subtransport_of(git_smart_subtransport* transport) {
  return *static_cast<CountedSubtransport*>(transport);
}

CountedStream& stream_of(git_smart_subtransport_stream* stream) {
  return *static_cast<CountedStream*>(stream);
}

int read_counted(git_smart_subtransport_stream* stream, char* buffer, size_t size,
                 size_t* bytes_read) {
  CountedStream& self = stream_of(stream);
  const PayloadCount::Scope counting(*self.count);
  const int rc = self.inner->read(self.inner, buffer, size, bytes_read);
  if (rc == 0) self.count->add(*bytes_read);
  return rc;
}

int write_counted(git_smart_subtransport_stream* stream, const char* buffer, size_t size) {
  CountedStream& self = stream_of(stream);
  const PayloadCount::Scope counting(*self.count);
  const int rc = self.inner->write(self.inner, buffer, size);
  if (rc == 0) self.count->add(size);
  return rc;
}

void free_stream(git_smart_subtransport_stream* stream) {
  CountedStream* self = &stream_of(stream);
  self->inner->free(self->inner);
  delete self;
}

int start_request(git_smart_subtransport_stream** out, git_smart_subtransport* transport,
                  const char* url, git_smart_service_t service) {
  CountedSubtransport& self = subtransport_of(transport);
  const PayloadCount::Scope counting(self.count);
  git_smart_subtransport_stream* inner = nullptr;
  if (const int rc = self.inner->action(&inner, self.inner, url, service); rc < 0) return rc;
  auto* stream = new CountedStream();
  stream->subtransport = transport;
  stream->read = read_counted;
  stream->write = write_counted;
  stream->free = free_stream;
  stream->inner = inner;
  stream->count = &self.count;
  *out = stream;
  return 0;
}

int close_subtransport(git_smart_subtransport* transport) {
  CountedSubtransport& self = subtransport_of(transport);
  const PayloadCount::Scope counting(self.count);
  return self.inner->close(self.inner);
}

void free_subtransport(git_smart_subtransport* transport) {
  CountedSubtransport* self = &subtransport_of(transport);
  self->inner->free(self->inner);
  delete self;
}

int make_subtransport(git_smart_subtransport** out, git_transport* owner, void* param) {
  (void)param;
  auto* self = new CountedSubtransport();
  if (const int rc = git_smart_subtransport_http(&self->inner, owner, nullptr); rc < 0) {
    delete self;
    return rc;
  }
  self->action = start_request;
  self->close = close_subtransport;
  self->free = free_subtransport;
  *out = self;
  return 0;
}

} // namespace

int make_payload_counted_http_transport(git_transport** out, git_remote* owner) {
  // HTTP is stateless: each request is a call of its own, as libgit2's own
  // definition for http:// and https:// says.
  git_smart_subtransport_definition definition = {make_subtransport, 1, nullptr};
  return git_transport_smart(out, owner, &definition);
}

} // namespace ovrin::git
