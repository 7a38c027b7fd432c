#pragma once
// Looking into one event of the assistant's stream without trusting its
// shape: each lookup answers nothing where the event lacks the member or has
// it of another type. The run log's trace and the transcript's rendering read
// events the same way.

#include "base/strict_json.hpp"

#include <string>
#include <string_view>

namespace ovrin::run::stream_event {

using json::Json;

// The member `key` of `value` when `value` is an object that has it.
inline const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// The member `key` when it is a string.
inline const std::string* text_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

inline bool has_type(const Json& value, std::string_view type) {
  const std::string* found = text_member(value, "type");
  return found && *found == type;
}

// The content blocks of the event's message, when they are a list.
inline const Json* content_blocks(const Json& event) {
  const Json* message = member(event, "message");
  const Json* content = message ? member(*message, "content") : nullptr;
  return content && content->is_array() ? content : nullptr;
}

} // namespace ovrin::run::stream_event
