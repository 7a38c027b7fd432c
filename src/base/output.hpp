#pragma once
// ovrin's own standard output and standard error. Printed lines and log events
// share one line-buffered stdout writer so they interleave in order. SIGPIPE is
// ignored for the whole process (a child that stops reading must give an
// error, not kill a runner); so when the reader of ovrin's own standard output
// goes away, the writer ends the process quietly as if SIGPIPE had killed it:
// no "error:" line, the usual status of a killed pipeline member. Any other
// failure to write standard output ends the process with
// "error: writing to standard output: {reason}" and status 1. Whatever is
// written, a known secret value in it is masked (base/secret_values.hpp):
// both streams reach the person's terminal, logs and mail.

#include <string_view>

namespace ovrin::out {

// Writes to standard output: whole lines at once, the line `text` ends
// inside held until its end comes, `flush` is called, or it grows past
// 64 KiB, so that a value printed in pieces is masked whole.
void print(std::string_view text);
// Writes to standard error, unbuffered (standard output is flushed first so
// the two streams keep their order on a shared terminal).
void eprint(std::string_view text);
// Flushes what standard output still holds.
void flush();
// Ends the process quietly, as a write to a closed pipe does, when standard
// output is a pipe that nobody reads any more. For a command that works a
// long time between writes: it stops when its reader does, not at its next
// write. Costs one poll.
void end_if_reader_gone();

} // namespace ovrin::out
