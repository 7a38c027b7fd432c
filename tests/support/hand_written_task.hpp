#pragma once
// Task files as a person writes them by hand, for the tests that read,
// list and change them through the binary.

#include <string>

namespace ovrin::testing {

// Front matter with the id, title and status, then the `extra` lines (each
// ending in a newline) and the creation stamp; then a body naming the task.
inline std::string hand_written_task(const std::string& id, const std::string& title,
                                     const std::string& status, const std::string& created,
                                     const std::string& extra = "") {
  return "---\nid: '" + id + "'\ntitle: " + title + "\nstatus: " + status + "\n" + extra +
         "created: " + created + "\n---\n\nBody of " + id + ".\n";
}

// A creation stamp that orders tasks as their ids do: the id's last two
// digits are the second past the first moment of 2026.
inline std::string created_in_id_order(const std::string& id) {
  return "2026-01-01T00:00:" + id.substr(2) + "Z";
}

} // namespace ovrin::testing
