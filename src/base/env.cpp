#include "base/env.hpp"

#include <cstdlib>

namespace ovrin::env {

const char* non_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

} // namespace ovrin::env
