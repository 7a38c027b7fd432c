// Linked into every executable of the sanitizer build (see CMakeLists.txt).
//
// That build turns a failed check for undefined behaviour into a trap
// instruction rather than a call into the sanitizer's reporting runtime: the
// runtime's per-check data made every start of every program register some
// 290,000 extra globals, most of a start's cost, and the end-to-end tests
// start `ovrin` thousands of times. A trap raises SIGILL, which the address
// sanitizer is told here to catch, so a failed check still ends the process
// with a stack trace naming the file and line of the check.
extern "C" const char* __asan_default_options() {
  return "handle_sigill=1";
}
