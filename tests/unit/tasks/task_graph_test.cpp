/*
 * Tests the two cycle finders on graphs whose tasks are plain indexes: one takes a single parent
 * per task, the other a list of `after` edges per task. Both answer with one flag per task in the
 * same order, set for tasks that lie on a cycle and clear for those that merely lead into one.
 * Small tables fix the rules, and chains of 50000 tasks show that depth does not exhaust the
 * stack.
 */
#include "tasks/task_graph.hpp"

#include <gtest/gtest.h>

namespace ovrin::tasks {
namespace {

// Marks a root in the parent tables.
constexpr std::size_t x = no_task;

TEST(TaskGraph, ParentCycles) {
  const struct {
    const char* label;
    // Entry i is the parent of task i. In the cycle of three's row, `{3, 0, 1, 2, 1}`, the walk
    // from 0 goes 3, 2, 1 and back to 0, while task 4 enters at 1 and is no member.
    std::vector<std::size_t> parent;
    std::vector<bool> members;
  } cases[] = {
      {"roots and a chain", {x, 0, 1}, {false, false, false}},
      {"its own parent", {0, x}, {true, false}},
      {"two tasks, and one hanging below them", {1, 0, 0}, {true, true, false}},
      {"a tail running into a cycle of three", {3, 0, 1, 2, 1}, {true, true, true, true, false}},
      {"two separate cycles", {1, 0, 3, 2}, {true, true, true, true}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parent_cycle_members(c.parent), c.members) << c.label;
}

TEST(TaskGraph, AfterCycles) {
  using Edges = std::vector<std::vector<std::size_t>>;
  const struct {
    const char* label;
    // In the joined row 0 and 1 point at each other, as do 2 and 3; the edge from 1 to 2 merges
    // nothing, and all four are members through their own pair.
    Edges edges;
    std::vector<bool> members;
  } cases[] = {
      {"no edges", {{}, {}}, {false, false}},
      {"a chain", {{1}, {2}, {}}, {false, false, false}},
      {"a pair, and a task after one of them", {{1}, {0}, {0}}, {true, true, false}},
      {"a member with an edge out of its cycle", {{1, 2}, {0}, {}}, {true, true, false}},
      {"an edge to itself", {{0}, {}}, {true, false}},
      {"two cycles joined one way", {{1}, {0, 2}, {3}, {2}}, {true, true, true, true}},
      {"a diamond", {{1, 2}, {3}, {3}, {}}, {false, false, false, false}},
      {"a cycle reached late", {{1}, {2}, {3}, {1}}, {false, true, true, true}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(after_cycle_members(c.edges), c.members) << c.label;
}

// Far longer than any call stack would survive one frame per task.
constexpr std::size_t long_chain = 50000;

TEST(TaskGraph, AFiftyThousandLongAfterCycle) {
  std::vector<std::vector<std::size_t>> edges(long_chain);
  for (std::size_t i = 0; i < long_chain; ++i)
    edges[i] = {(i + 1) % long_chain};
  const std::vector<bool> members = after_cycle_members(edges);
  EXPECT_EQ(std::count(members.begin(), members.end(), true),
            static_cast<std::ptrdiff_t>(long_chain));
  edges.back().clear(); // opened again: a plain chain
  const std::vector<bool> none = after_cycle_members(edges);
  EXPECT_EQ(std::count(none.begin(), none.end(), true), 0);
}

TEST(TaskGraph, AFiftyThousandDeepParentChain) {
  std::vector<std::size_t> parent(long_chain);
  parent[0] = x;
  for (std::size_t i = 1; i < long_chain; ++i)
    parent[i] = i - 1;
  const std::vector<bool> chain = parent_cycle_members(parent);
  EXPECT_EQ(std::count(chain.begin(), chain.end(), true), 0);
  // Giving the root the deepest task as its parent closes the chain into one ring.
  parent[0] = long_chain - 1;
  const std::vector<bool> cycle = parent_cycle_members(parent);
  EXPECT_EQ(std::count(cycle.begin(), cycle.end(), true), static_cast<std::ptrdiff_t>(long_chain));
}

} // namespace
} // namespace ovrin::tasks
