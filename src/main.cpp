// The program entry: prepare the process, install logging, parse the command
// line, run the command, and turn its outcome into the exit status: 0 for
// success, help and version; 1 for a command's error, printed as one
// "error: " line; 2 for a command line that does not parse.

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/output.hpp"
#include "base/secret_values.hpp"
#include "base/text.hpp"
#include "cli/dispatch.hpp"
#include "cli/grammar.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

namespace {

// A closed descriptor 0, 1 or 2 would be handed to the next file ovrin opens,
// and printed output would land in that file. Reopen each on /dev/null.
void open_missing_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// Runs before every other static initialiser of the program, so nothing can
// open a file onto a missing standard descriptor first. SIGPIPE stays ignored
// for the whole life of the process: a child that stops reading its input
// gives an error instead of killing ovrin.
//
// ovrin is made non-dumpable before anything else: the programs a run starts
// are processes of the same user, and a dumpable ovrin is one they may trace
// or take descriptors from (ptrace, pidfd_getfd), and with that undo every
// guarantee a run gives. Each program ovrin starts is dumpable again from
// its exec on, as any program is; ovrin itself still reads its own /proc.
//
// A lowered limit on file size (something of a run's may set ovrin's) would
// kill ovrin by SIGXFSZ in the middle of writing a record; ignored, the write
// fails with EFBIG and is reported like any other failed write.
__attribute__((constructor(101))) void prepare_process() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  open_missing_standard_descriptors();
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

[[noreturn]] void exit_with_error(const std::string& rendered) {
  // Errors quote what they found (a file's line, a name), which may hold
  // control characters; a multi-line excerpt keeps its lines. What a child
  // said in one (`gh`, ssh) may quote a token: masked before the control
  // characters are escaped, which would hide a value holding one.
  ovrin::out::eprint(
      "error: " +
      ovrin::text::printable(ovrin::secrets::mask(rendered), ovrin::text::Breaks::keep) + "\n");
  ovrin::out::flush();
  // Work still running on other threads is abandoned with the process;
  // static destructors must not race it.
  ::_exit(1);
}

} // namespace

int main(int argc, char** argv) {
  // No signal thread yet: it starts with the first child, thread or
  // listener (see base/signals.hpp).
  ovrin::secrets::init_from_environment();
  ovrin::log::init_from_environment();

  auto parsed = ovrin::cli::parse_cli(std::vector<std::string>(argv, argv + argc));
  if (!parsed.cli) {
    ovrin::out::print(parsed.out);
    ovrin::out::eprint(parsed.err);
    ovrin::out::flush();
    return parsed.exit_status;
  }

  try {
    ovrin::cli::dispatch_command(std::move(*parsed.cli));
  } catch (const ovrin::Error& e) {
    exit_with_error(e.render());
  } catch (const std::exception& e) {
    exit_with_error(e.what());
  }
  ovrin::out::flush();
  // Static destructors would race the signal thread (and any work a command
  // left behind); there is nothing left to release that the kernel does not.
  ::_exit(0);
}
