#pragma once
// The keys of a task's front matter, in the order the writer writes them,
// and where each lands in a `Task`: one table for both front-matter readers,
// so the fast one and the general one can never disagree on a key.

#include "tasks/task.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::tasks::front_matter_fields {

enum class FieldKind { text, status, kind, effort, list, u8, u32 };

struct Field {
  std::string_view key;
  FieldKind kind;
  std::string Task::*text = nullptr;
  std::vector<std::string> Task::*list = nullptr;
};

inline constexpr std::array<Field, 19> fields = {{
    {"id", FieldKind::text, &Task::id},
    {"title", FieldKind::text, &Task::title},
    {"status", FieldKind::status},
    {"kind", FieldKind::kind},
    {"priority", FieldKind::u8},
    {"effort", FieldKind::effort},
    {"author", FieldKind::text, &Task::author},
    {"assignee", FieldKind::text, &Task::assignee},
    {"parent", FieldKind::text, &Task::parent},
    {"after", FieldKind::list, nullptr, &Task::after},
    {"created", FieldKind::text, &Task::created},
    {"updated", FieldKind::text, &Task::updated},
    {"labels", FieldKind::list, nullptr, &Task::labels},
    {"gate", FieldKind::text, &Task::gate},
    {"model", FieldKind::text, &Task::model},
    {"attempts", FieldKind::u32},
    {"run", FieldKind::text, &Task::run},
    {"branch", FieldKind::text, &Task::branch},
    {"note", FieldKind::text, &Task::note},
}};

} // namespace ovrin::tasks::front_matter_fields
