#pragma once
// Lists whose order the code under test does not promise, compared in one
// order.

#include <algorithm>
#include <string>
#include <vector>

namespace ovrin::testing {

inline std::vector<std::string> sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

} // namespace ovrin::testing
