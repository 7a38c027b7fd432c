/*
 * Supplies the starting text of a track's spec and checks a body against it, without changing the
 * body. Two checks read the same split into lines: one collects headings and reports the sections
 * none of them names, the other pairs fence lines into diagram blocks. The d2 blocks then go one
 * at a time to an external `d2` process, and each problem becomes a warning string. Failures of
 * that process raised as `Error` become warnings too, so one fence cannot stop the check of the
 * next.
 */
#include "tasks/track_spec.hpp"

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fmt/format.h>
#include <sys/stat.h>
#include <system_error>

namespace ovrin::tasks {

namespace fs = std::filesystem;

namespace {

// Its headings must keep satisfying `spec_sections`: rename one here alone and `track_spec_gaps`
// reports a gap in an untouched template.
constexpr std::string_view template_text =
    "## Goal\n"
    "\n"
    "One paragraph: what this track achieves and why now. Every child task serves this "
    "sentence.\n"
    "\n"
    "## Acceptance criteria\n"
    "\n"
    "- [ ] Something a gate, a test or a person can check.\n"
    "- [ ] …\n"
    "\n"
    "## Out of scope\n"
    "\n"
    "- What this track deliberately does not do, so no child drifts into it.\n"
    "\n"
    "## Design\n"
    "\n"
    "The shape of the solution. Draw it where a drawing is clearer than prose — the diagram is\n"
    "the spec, the way an ER diagram is the spec of a database:\n"
    "\n"
    "```d2\n"
    "# data, as tables; protocols, as `shape: sequence_diagram`; components, as containers\n"
    "store: {\n"
    "  shape: sql_table\n"
    "  id: string {constraint: primary_key}\n"
    "}\n"
    "```\n"
    "\n"
    "```mermaid\n"
    "stateDiagram-v2\n"
    "    open --> doing\n"
    "```\n"
    "\n"
    "## Plan\n"
    "\n"
    "The children of this task, filed with `--parent` and `--after` edges. The parent (this\n"
    "task) runs last as the integration pass; its gate closes the track.\n";

// Matched as beginnings of headings, so "Acceptance" also accepts "## Acceptance criteria". The
// order here is the order of the reported gaps.
constexpr std::array<std::string_view, 4> spec_sections = {"Goal", "Acceptance", "Out of scope",
                                                           "Design"};

constexpr std::string_view fence_marker = "```";

// The body's lines: split at '\n', a '\r' right before it dropped, no empty
// line after a final '\n'.
std::vector<std::string_view> body_lines(std::string_view body) {
  // The lines are views into `body`, not copies, so they hold only as long as its text does.
  std::vector<std::string_view> lines;
  while (!body.empty()) {
    const std::size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // `npos + 1` wraps to 0, so without this break a last line lacking '\n' would be added for
    // ever.
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return lines;
}

// The first run of non-white-space characters.
std::string_view first_word(std::string_view s) {
  s = text::trim_start(s);
  std::size_t i = 0;
  while (i < s.size()) {
    const text::Decoded d = text::decode_at(s, i);
    // Bytes that do not decode count as part of the word.
    if (d.valid && text::is_unicode_space(d.code_point)) break;
    i += d.length;
  }
  return s.substr(0, i);
}

// "30 seconds", or "500 ms" for a limit that is not whole seconds.
std::string limit_text(std::chrono::milliseconds limit) {
  // 30000 gives "30 seconds"; 1500 leaves a remainder of 500 and gives "1500 ms", so nothing is
  // rounded away.
  if (limit.count() % 1000 == 0) return fmt::format("{} seconds", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

} // namespace

std::string_view track_template() {
  return template_text;
}

std::vector<std::string> track_spec_gaps(std::string_view body) {
  std::vector<std::string> headings;
  for (const std::string_view line : body_lines(body)) {
    std::string_view heading = text::trim(line);
    if (!heading.starts_with('#')) continue;
    // A line of hashes alone finds no other character and yields `npos`; the minimum cuts it to
    // the line's size, leaving an empty heading that matches no section.
    heading.remove_prefix(std::min(heading.find_first_not_of('#'), heading.size()));
    headings.push_back(text::to_lower_ascii(text::trim(heading)));
  }
  std::vector<std::string> gaps;
  for (const std::string_view section : spec_sections) {
    const std::string name = text::to_lower_ascii(section);
    // "### Design notes" was stored as "design notes", which begins with "design", so that section
    // counts as present.
    const bool present = std::any_of(headings.begin(), headings.end(),
                                     [&](const std::string& h) { return h.starts_with(name); });
    if (!present) gaps.emplace_back(section);
  }
  return gaps;
}

std::vector<DiagramFence> check_diagram_fences(std::string_view body) {
  std::vector<DiagramFence> fences;
  std::optional<DiagramFence> open;
  std::vector<std::string_view> content;
  std::uint64_t number = 0;
  for (const std::string_view line : body_lines(body)) {
    ++number;
    const bool marker = text::trim_start(line).starts_with(fence_marker);
    if (!open) {
      if (!marker) continue;
      const std::string_view info = text::trim(text::trim_start(line).substr(fence_marker.size()));
      // "```D2 title" gives the language "d2"; a bare fence gives an empty one.
      open = DiagramFence{text::to_lower_ascii(first_word(info)), "", number};
      content.clear();
    } else if (marker) {
      // Blocks in other languages are tracked to their closing line and dropped only here. Ignored
      // at the opening, their closing line would be taken for the start of a new block.
      if (open->lang == "d2" || open->lang == "mermaid") {
        for (std::size_t i = 0; i < content.size(); ++i) {
          if (i > 0) open->content += '\n';
          open->content += content[i];
        }
        fences.push_back(std::move(*open));
      }
      // Moving the fence out leaves the optional engaged, so without the reset the next marker
      // would close a block again instead of opening one.
      open.reset();
    } else {
      content.push_back(line);
    }
  }
  return fences;
}

std::vector<std::string> d2_fence_warnings(std::string_view body,
                                           std::chrono::milliseconds time_limit) {
  const std::vector<DiagramFence> fences = check_diagram_fences(body);
  if (fences.empty()) return {};
  const std::optional<fs::path> d2 = env::find_on_path("d2");

  process::SpawnOptions options;
  if (d2) {
    // The program was found relative to this directory when PATH has an empty
    // element; naming it absolutely keeps the spawn from searching PATH again.
    std::error_code ec;
    options.cwd = fs::current_path(ec);
    if (ec) options.cwd = "/";
    options.argv = {fs::absolute(*d2, ec).string(), "--check"};
    // `fs::absolute` sets `ec` afresh, so an earlier failure to read the current directory does
    // not count here.
    if (ec) options.argv[0] = d2->string();
    options.in = process::Stdio::Pipe;
  }

  std::vector<std::string> warnings;
  for (const DiagramFence& fence : fences) {
    // Skipped before the test for a missing program, so a body with only Mermaid fences gets no
    // warning about `d2`.
    if (fence.lang != "d2") continue;
    if (!d2) {
      warnings.push_back(fmt::format("a d2 fence at line {} was not checked: no `d2` on PATH "
                                     "(`go install oss.terrastruct.com/d2@latest` installs it)",
                                     fence.line));
      continue;
    }
    std::optional<process::Child> child;
    try {
      // Spawning has its own try block so that a program that cannot start is worded differently
      // from one that fails while running.
      child.emplace(process::Child::spawn(options));
    } catch (const Error& e) {
      warnings.push_back(fmt::format("d2 --check could not start: {}", e.render()));
      continue;
    }
    process::Output output;
    try {
      // Standard error is read while the fence is written, so a d2 that talks
      // before it reads cannot wedge the pipe.
      output = process::finish(std::move(*child), fence.content, time_limit);
    } catch (const Error& e) {
      warnings.push_back(fmt::format("d2 --check failed to run: {}", e.render()));
      continue;
    }
    // Tested before the exit status, so a check that was stopped is never reported as a fence that
    // does not parse.
    if (output.timed_out) {
      warnings.push_back(fmt::format("d2 --check failed to run: no answer within {}, so it was "
                                     "stopped",
                                     limit_text(time_limit)));
    } else if (!output.status.success()) {
      warnings.push_back(fmt::format("the d2 fence at line {} does not parse: {}", fence.line,
                                     text::trim(text::decode_lossy(output.err))));
    }
  }
  // Empty when every d2 fence passed, and also when there was none to check.
  return warnings;
}

} // namespace ovrin::tasks
