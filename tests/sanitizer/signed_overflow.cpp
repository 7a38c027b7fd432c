// Overflows a signed integer, which the sanitizer build must stop with a
// report naming this file: the check that it still catches undefined
// behaviour once such checks trap rather than call a runtime.
#include <climits>
#include <cstdio>

int main(int argc, char**) {
  volatile int near_the_top = INT_MAX - 1;
  const int overflowed = near_the_top + argc + 1;
  std::printf("not stopped: %d\n", overflowed);
  return 0;
}
