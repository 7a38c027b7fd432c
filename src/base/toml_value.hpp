#pragma once
// A TOML value kept as it was read, in a header of its own: records that hold
// one (the operator configuration, reaching most of the tree) need not bring
// in toml++. Reading and inspecting values is strict_toml.hpp's business.

#include <memory>

// toml++ 3 keeps its types in the inline namespace `v3`. Another major
// version declares `toml::node` elsewhere, and strict_toml.hpp, which sees
// both, then stops compiling instead of going wrong quietly.
namespace toml {
inline namespace v3 {
class node;
} // namespace v3
} // namespace toml

namespace ovrin::strict_toml {

// A value kept as it was read, for fields that take any TOML value. Copies share
// the same immutable node. Equality compares contents.
class AnyValue {
public:
  AnyValue() = default;
  explicit AnyValue(const toml::node& node); // deep copy

  bool empty() const { return node_ == nullptr; }
  // The value; only valid when !empty().
  const toml::node& node() const { return *node_; }

  friend bool operator==(const AnyValue& a, const AnyValue& b);

private:
  std::shared_ptr<const toml::node> node_;
};

} // namespace ovrin::strict_toml
