#include "base/error.hpp"
#include "tasks/front_matter.hpp"
#include "tasks/simple_front_matter.hpp"
#include "tasks/task_file.hpp"

#include <array>
#include <gtest/gtest.h>
#include <random>

namespace ovrin::tasks {
namespace {

// The block between the markers, with the line break the file loader gives
// back to it.
std::string block_of(const Task& task) {
  const std::string yaml = task_yaml(task);
  return yaml.substr(4, yaml.size() - 8);
}

// The simple reader's answer, and whether it is the general reader's.
void expect_agreement(const std::string& yaml) {
  const std::optional<FrontMatter> simple = read_simple_front_matter(yaml);
  if (!simple) return;
  try {
    const FrontMatter general = read_general_front_matter(yaml);
    EXPECT_EQ(simple->task, general.task) << yaml;
    EXPECT_EQ(simple->status, general.status) << yaml;
  } catch (const Error& e) {
    ADD_FAILURE() << "read by the simple form only: " << e.render() << "\n" << yaml;
  }
}

// Everyday tasks as the writer writes them take the quick road, or loading a
// store quietly falls back to the slow one.
TEST(SimpleFrontMatter, ReadsTasksAsTheWriterWritesThem) {
  Task plain;
  plain.id = "0001";
  plain.title = "Fix the login, then the [session] cache: part 2 — für alle";
  plain.created = plain.updated = "2026-08-24T19:00:00Z";
  Task full = plain;
  full.status = TaskStatus::blocked;
  full.kind = TaskKind::bug;
  full.priority = 1;
  full.effort = TaskEffort::small;
  full.parent = "0007";
  full.after = {"0002", "0003"};
  full.labels = {"backend", "it's quoted"};
  full.gate = "make test";
  full.model = "sonnet";
  full.attempts = 4294967295u;
  full.run = "0123456789abcdef";
  full.branch = "ovrin/fix-login";
  full.note = "blocked: waits for the session store\n\n  see the thread\n\n";
  for (const Task& task : {plain, full}) {
    const std::optional<FrontMatter> read = read_simple_front_matter(block_of(task));
    ASSERT_TRUE(read) << block_of(task);
    EXPECT_EQ(read->task, task) << block_of(task);
    EXPECT_EQ(read->status, name_of(task.status));
  }
}

// Random blocks built from the pieces that make YAML readers differ (quotes,
// indicators, comments, blocks, white space, odd characters, numbers, null
// words), and random task texts through the writer: whatever the simple
// reader takes, the general reader reads the same way. Under the sanitizers
// this is also the simple reader's bounded random-input run.
TEST(SimpleFrontMatter, AgreesWithTheGeneralReaderOnRandomBlocks) {
  std::mt19937 random(20261212);
  const auto pick = [&](const auto& pool) { return pool[random() % std::size(pool)]; };
  const std::string keys[] = {"id",     "title",    "status", "kind",     "priority", "effort",
                              "author", "assignee", "parent", "after",    "created",  "updated",
                              "labels", "gate",     "model",  "attempts", "run",      "branch",
                              "note",   "x",        "null",   "Title",    "_a",       "y"};
  const std::string pieces[] = {"a",
                                "b",
                                "Z",
                                "0",
                                "1",
                                " ",
                                ":",
                                "#",
                                "-",
                                "'",
                                "''",
                                "\"",
                                "|",
                                ">",
                                "[",
                                "]",
                                "{",
                                "}",
                                ",",
                                "!",
                                "&",
                                "*",
                                "?",
                                "%",
                                "@",
                                "`",
                                ".",
                                "~",
                                "\t",
                                "\r",
                                "\\",
                                "é",
                                "ü",
                                "e",
                                "+",
                                " #",
                                ": ",
                                "--",
                                "...",
                                "null",
                                "true",
                                "yes",
                                "0x1F",
                                "\xc2\xa0",
                                "\xc2\x85",
                                "\xe2\x80\xa8",
                                "\xef\xbb\xbf",
                                "\xff",
                                "\x01",
                                "\x7f"};
  const std::string numbers[] = {"0",   "7",  "255", "256", "4294967295", "4294967296",
                                 "007", "-1", "+3",  "0o7", "1e3",        "'3'"};
  // Mostly everyday words, so that many blocks keep to the simple form and
  // the odd pieces meet it in every position.
  const std::string words[] = {"fix", "the", "Login", "2026", "é", "a-b", "x:y", "q,r", " "};
  const auto text = [&](std::size_t most) {
    const bool odd = random() % 3 == 0;
    std::string s;
    for (std::size_t n = random() % (most + 1); n > 0; --n)
      s += odd && random() % 2 ? pick(pieces) : pick(words);
    return s;
  };
  const auto value = [&]() -> std::string {
    switch (random() % 10) {
    case 0:
      return "'" + text(5) + "'";
    case 1:
      return pick(numbers);
    case 2:
      return pick(std::array<std::string, 7>{"[]", "[a]", "|-", "|", "|+", "|2", ">"});
    default:
      return text(6);
    }
  };
  const auto block = [&] {
    std::string yaml;
    for (std::size_t lines = 1 + random() % 6; lines > 0; --lines) {
      yaml += pick(keys);
      yaml += pick(std::array<std::string, 5>{": ", ": ", ":", ":  ", ":\t"});
      yaml += value();
      yaml += '\n';
      for (std::size_t more = random() % 4 == 0 ? random() % 4 : 0; more > 0; --more) {
        yaml += pick(std::array<std::string, 7>{"- ", "- ", "  ", "  ", "", " ", "   "});
        yaml += random() % 2 ? value() : text(4);
        yaml += '\n';
      }
    }
    if (random() % 20 == 0) yaml.pop_back();
    return yaml;
  };
  const auto written = [&] {
    Task task;
    task.id = "0042";
    for (std::string* field : {&task.title, &task.author, &task.parent, &task.gate, &task.note}) {
      std::string second_line;
      if (random() % 3 == 0) {
        second_line += '\n';
        second_line += text(4);
        second_line += '\n';
      }
      *field = text(4);
      *field += second_line;
    }
    task.labels = {text(3), text(3)};
    task.priority = static_cast<std::uint8_t>(random());
    return block_of(task);
  };
  int taken = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string yaml = i % 3 == 0 ? written() : block();
    if (i % 7 == 0 && !yaml.empty()) yaml[random() % yaml.size()] = pick(pieces)[0];
    taken += read_simple_front_matter(yaml).has_value();
    expect_agreement(yaml);
    try {
      read_front_matter(yaml);
    } catch (const Error&) {
    }
  }
  // The generator must reach the simple reader often, or it proves nothing.
  EXPECT_GT(taken, 2000);
}

} // namespace
} // namespace ovrin::tasks
