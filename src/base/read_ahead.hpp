#pragma once
// Reading a long file while the bytes before are being worked on: a thread
// of its own does the reads into a few buffers in turn, so the kernel's copy
// of the next piece costs no time of the reader's. The memory held is those
// buffers, whatever the file's size.

#include <cstddef>
#include <functional>
#include <string_view>

namespace ovrin::files {

// What `read_in_pieces` does, with the reads made ahead on another thread:
// `take` sees every byte of `fd` to its end, in order, on the calling thread.
// Throws the operating system's error when a read fails, once every piece
// read before it has been taken; whatever `take` throws ends the reading.
// When no thread can be started, the reads are made on the calling thread.
void read_ahead_in_pieces(int fd, const std::function<void(std::string_view)>& take,
                          std::size_t piece_size = 256 * 1024);

} // namespace ovrin::files
