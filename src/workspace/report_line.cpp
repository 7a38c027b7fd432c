#include "workspace/report_line.hpp"

#include "base/files.hpp"
#include "base/secret_values.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "workspace/run_record_members.hpp"

#include <cmath>
#include <fmt/format.h>
#include <type_traits>
#include <variant>

namespace ovrin::workspace {

namespace {

using json::Json;

// Enough of a long text (the final message) to see how the run ended,
// without one chatty run swelling the history file.
constexpr std::size_t kLongTextChars = 4000;

// A number that is not finite has no JSON form: null says so plainly.
Json cost(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

template <const auto& members, class Struct> Json report_members(const Struct& s);

// A member's value as the report line holds it.
template <class T> Json report_value(const T& value, unsigned role) {
  if constexpr (std::is_same_v<T, double>) {
    return cost(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    // Masked before it is cut, so no cut leaves the start of a value.
    const std::string masked = secrets::mask(value);
    if (role & record_members::long_text)
      return std::string(text::cut_chars(masked, kLongTextChars));
    return masked;
  } else if constexpr (record_members::is_word<T>) {
    return secrets::mask(value.word());
  } else if constexpr (record_members::is_optional<T>) {
    return value ? report_value(*value, role) : Json(nullptr);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    Json texts = Json::array();
    for (const std::string& text : value)
      texts.push_back(secrets::mask(text));
    return texts;
  } else if constexpr (std::is_same_v<T, Usage>) {
    return report_members<record_members::usage>(value);
  } else {
    return value;
  }
}

// The report line tells how a run went, not each turn of it.
constexpr bool turns_unreported() {
  for (const auto& m : record_members::record)
    if (m.is(record_members::reported) &&
        std::holds_alternative<std::vector<Turn> RunRecord::*>(m.field))
      return false;
  return true;
}
static_assert(turns_unreported());

// The reported members of `s`, under their names in the report.
template <const auto& members, class Struct> Json report_members(const Struct& s) {
  Json o = Json::object();
  for (const auto& m : members) {
    if (!m.is(record_members::reported)) continue;
    std::visit(
        [&](auto field) {
          if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(s.*field)>, std::vector<Turn>>)
            o[std::string(m.name_in_report())] = report_value(s.*field, m.role);
        },
        m.field);
  }
  return o;
}

// `Json` keeps object members sorted by name, which is exactly the member
// order of a report line. Besides the record's reported members it holds the
// models the run used.
std::string render_report_line(const RunRecord& r) {
  Json line = report_members<record_members::record>(r);
  line["models"] = run_models(r);
  std::string text = json::dump_json(line);
  text += '\n';
  return text;
}

} // namespace

void append_run_report(const fs::path& reports_dir, const RunRecord& record) {
  // The repository name becomes a file name: refuse one that could lead the
  // write out of the reports directory before anything is created.
  require_usable_repo_name(record.repo);
  files::make_directories(reports_dir);
  const std::string line = render_report_line(record);
  // The whole line in one write on an O_APPEND descriptor, so lines from two
  // writers never interleave.
  files::append_file(reports_dir / fmt::format("{}.jsonl", record.repo), line);
}

} // namespace ovrin::workspace
