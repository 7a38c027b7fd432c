/*
 * Fills fixed JSON templates, so the same arguments give byte-identical text and the index alone
 * varies the id, repository, creation time and task number. The running form is cut from the
 * finished one by text substitution, so its search strings must match the template's spacing and
 * values exactly.
 */
#pragma once
// A realistic run record as `ovrin` writes it: 30 turns climbing the ladder
// and a final message of `final_text`, which must already be JSON-escaped.
// The benchmarks that read records, one or ten thousand, read this one.
// `realistic_running_record` is the same run still going, driven by `pid`.

#include <fmt/format.h>
#include <string>
#include <string_view>

// For `i` = 1234 the id ends in 4d2, the repository is repo-2 and the creation time is
// 2026-12-03T10:34:20.
inline std::string realistic_record(int i, std::string_view final_text) {
  std::string turns;
  for (int t = 1; t <= 30; ++t) {
    if (!turns.empty()) turns += ",\n";
    // Turn 12 gives sonnet, a cost of 0.0112, a passing gate (12 % 3 is 0) and 4 commits.
    turns += fmt::format(R"(    {{
      "n": {},
      "model": "{}",
      "cost_usd": 0.0{},
      "ok": true,
      "gate": "{}",
      "commits": {},
      "usage": {{
        "input_tokens": {},
        "output_tokens": 1834,
        "cache_read_tokens": 120553,
        "cache_creation_tokens": 9120,
        "list_usd": 0.0{}
      }},
      "context_pressure": false
    }})",
                         t,
                         t < 10   ? "haiku"
                         : t < 20 ? "sonnet"
                                  : "opus",
                         100 + t, t % 3 ? "fail" : "pass", t / 3, 1000 + t, 100 + t);
  }
  // Several literals follow from the loop's 30 turns: `iteration`, the 10 commits (30 / 3) and the
  // output and cache token totals, such as 30 * 1834 = 55020. Change them together.
  return fmt::format(R"({{
  "id": "{:016x}",
  "repo": "repo-{}",
  "mode": "task",
  "prompt": "Fix the flaky login test and make sure the session cookie survives a restart",
  "gate": "cargo test --workspace",
  "branch": "ovrin",
  "model": "haiku",
  "status": "passed",
  "iteration": 30,
  "cost_usd": 3.25,
  "commits": 10,
  "pushed": true,
  "detail": "gate passed",
  "created_at": "2026-12-{:02}T{:02}:{:02}:{:02}.125+00:00",
  "ended_at": "2026-12-12T10:00:00+00:00",
  "pid": 4242,
  "pid_started": "Sat Dec 12 08:00:00 2026",
  "remote_pushed": true,
  "pr_url": null,
  "task": "{:04}",
  "task_kind": "bug",
  "task_effort": "small",
  "escalations": 2,
  "context_pressure_turns": 0,
  "verdict": "",
  "final_text": "{}",
  "next_filed": [],
  "subtasks_filed": [],
  "usage": {{
    "input_tokens": 31000,
    "output_tokens": 55020,
    "cache_read_tokens": 3616590,
    "cache_creation_tokens": 273600,
    "list_usd": 3.25
  }},
  "turns": [
{}
  ],
  "claude_pid": null,
  "claude_pid_started": null
}})",
                     i, i % 7, 1 + i % 28, i % 24, i % 60, (i / 60) % 60, i % 10000, final_text,
                     turns);
}

inline std::string realistic_running_record(int i, std::string_view final_text, long long pid,
                                            std::string_view pid_started) {
  std::string text = realistic_record(i, final_text);
  // Replaces the first match only; the members edited here all come before `final_text`, so the
  // message cannot be hit. A string that is not found makes `std::string::replace` throw
  // `std::out_of_range`.
  const auto replace = [&](std::string_view from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
  };
  replace(R"("status": "passed")", R"("status": "running")");
  replace(R"("ended_at": "2026-12-12T10:00:00+00:00")", R"("ended_at": null)");
  replace(R"("pid": 4242)", fmt::format(R"("pid": {})", pid));
  // `pid_started` goes in unescaped, so it must already be valid inside a JSON string.
  replace(R"("pid_started": "Sat Dec 12 08:00:00 2026")",
          fmt::format(R"("pid_started": "{}")", pid_started));
  return text;
}
