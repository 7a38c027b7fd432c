#pragma once
// Sets or removes environment variables for the life of one test and puts
// them back afterwards. CTest runs every test in its own process and no test
// thread touches the environment, so this is safe here.

#include <map>
#include <optional>
#include <string>

namespace ovrin::testing {

class ScopedEnv {
public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);

private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace ovrin::testing
