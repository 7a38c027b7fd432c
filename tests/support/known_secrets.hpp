#pragma once
// Makes some values the secrets ovrin knows for the life of one test, then
// puts back those known before: the unit tests run many to a process.

#include "base/secret_values.hpp"

#include <utility>
#include <vector>

namespace ovrin::testing {

class KnownSecrets {
public:
  explicit KnownSecrets(std::vector<secrets::Secret> known)
      : before_(secrets::replace_known(std::move(known))) {}
  ~KnownSecrets() { secrets::replace_known(std::move(before_)); }
  KnownSecrets(const KnownSecrets&) = delete;
  KnownSecrets& operator=(const KnownSecrets&) = delete;

private:
  std::vector<secrets::Secret> before_;
};

} // namespace ovrin::testing
