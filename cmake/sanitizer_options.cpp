// Linked into every executable of the sanitizer build (see CMakeLists.txt).
//
// That build turns a failed check for undefined behaviour into a trap
// instruction rather than a call into the sanitizer's reporting runtime: the
// runtime's per-check data made every start of every program register some
// 290,000 extra globals, most of a start's cost, and the end-to-end tests
// start `ovrin` thousands of times. A trap raises SIGILL, which the address
// sanitizer is told here to catch, so a failed check still ends the process
// with a stack trace naming the file and line of the check.
//
// Freed memory waits in a quarantine of 16 MB rather than the default 256 MB
// before it is handed out again. A test process that allocates a lot (a
// checkout of 50,000 files through libgit2, thousands of random records) kept
// a quarter of a gigabyte of freed blocks and went on faulting in fresh pages
// for every new one: a unit-test shard peaked near 1 GB and spent a third of
// its time in the kernel, and every keeper it forked copied the page tables
// of all that. A use of memory after it was freed is still caught while the
// last 16 MB of frees wait.
extern "C" const char* __asan_default_options() {
  return "handle_sigill=1:quarantine_size_mb=16";
}
