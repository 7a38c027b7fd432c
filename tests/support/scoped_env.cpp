/*
 * Changes the process's own environment, saving what each variable held before its first change so
 * that the destructor can put it back.
 */
#include "support/scoped_env.hpp"

#include <cstdlib>

namespace ovrin::testing {

void ScopedEnv::remember(const std::string& name) {
  // After two calls of `set` on one name, the value from before both is restored.
  if (saved_.count(name)) return;
  const char* old = std::getenv(name.c_str());
  // Unset is kept apart from empty, so such a variable is removed again.
  saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
  return *this;
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

} // namespace ovrin::testing
