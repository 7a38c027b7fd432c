#pragma once
// The text a failure shows a person, for tests that compare it.

#include "base/error.hpp"

#include <string>

namespace ovrin::testing {

// Runs `fn` and returns the rendered chain of the Error it throws, or "" when
// it throws none. Any other exception propagates and fails the test.
template <class Fn> std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.render();
  }
  return "";
}

} // namespace ovrin::testing
