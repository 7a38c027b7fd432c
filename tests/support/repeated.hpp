#pragma once
// A piece of text written `times` times over, for fixtures that put a run
// of escapes or characters across the edges of a reading's blocks.

#include <string>
#include <string_view>

namespace ovrin::testing {

inline std::string repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i)
    text += piece;
  return text;
}

} // namespace ovrin::testing
