#include "workspace/run_record.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/load.hpp"
#include "base/log.hpp"
#include "base/process_identity.hpp"
#include "base/secret_values.hpp"
#include "base/signals.hpp"
#include "base/strict_json.hpp"
#include "base/time.hpp"
#include "workspace/run_id.hpp"
#include "workspace/run_record_members.hpp"
#include "workspace/run_record_reader.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <dirent.h>
#include <exception>
#include <fmt/format.h>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <variant>

namespace ovrin::workspace {

namespace {

using json::OrderedJson;

constexpr std::string_view kRecordFile = "run.json";

// ---- reading ----------------------------------------------------------------

// Reads the text of the record in `file` into `buffer`, whose memory is kept
// for the next: a listing reads thousands of records in a row.
void read_record_text(const fs::path& file, std::string& buffer) {
  try {
    files::read_file_into(file, buffer);
    files::require_utf8(buffer);
  } catch (const Error& e) {
    throw Error(fmt::format("reading {}", file.string()), e);
  }
}

RunRecord load_record_file(const fs::path& file, std::string& buffer,
                           const RecordFields& fields = RecordTexts::all) {
  read_record_text(file, buffer);
  return parse_run_record(buffer, fields);
}

RunRecord load_record_file(const fs::path& file) {
  std::string buffer;
  return load_record_file(file, buffer);
}

// A record a walk of the runs directory found: its path, and the same
// relative to the runs directory, open at `dir`. Opened by the relative
// name, which spares the kernel walking the runs directory's own path for
// every one of thousands of records.
struct FoundRecord {
  int dir;
  const char* relative;
  const std::string& path;
};

void read_record_text(const FoundRecord& file, std::string& buffer) {
  try {
    files::read_file_into_at(file.dir, file.relative, buffer);
    files::require_utf8(buffer);
  } catch (const Error& e) {
    throw Error(fmt::format("reading {}", file.path), e);
  }
}

// ---- writing ----------------------------------------------------------------

// JSON has no form for NaN or infinity, and the reader takes only numbers in
// the cost fields, so a non-finite cost would make the record unreadable for
// good: out of listings, unsweepable, and "over" to `watch`. Store 0 instead.
// `prefix` and `name` together name the field in the warning.
double finite_cost(double value, const RunRecord& record, std::string_view prefix,
                   std::string_view name) {
  if (std::isfinite(value)) return value;
  log::get("ovrin::run")
      .warn("run {}: {}{} is not a finite number ({}) — stored as 0", record.id, prefix, name,
            value);
  return 0.0;
}

template <const auto& members, class Struct>
OrderedJson members_json(const Struct& s, const RunRecord& record, const std::string& prefix);

// A value as written: a record quotes the model's final message and the
// words of the gate and of children, any of which may hold a secret value.
template <class T> OrderedJson masked_json(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return secrets::mask(value);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    OrderedJson texts = OrderedJson::array();
    for (const std::string& text : value)
      texts.push_back(secrets::mask(text));
    return texts;
  } else {
    return value;
  }
}

// A member's value as `run.json` holds it; `prefix` and `name` name it in a
// warning.
template <class T>
OrderedJson member_json(const T& value, const RunRecord& record, const std::string& prefix,
                        std::string_view name) {
  if constexpr (std::is_same_v<T, double>) {
    return finite_cost(value, record, prefix, name);
  } else if constexpr (record_members::is_word<T>) {
    return secrets::mask(value.word());
  } else if constexpr (record_members::is_optional<T>) {
    return value ? masked_json(*value) : OrderedJson(nullptr);
  } else if constexpr (std::is_same_v<T, Usage>) {
    return members_json<record_members::usage>(value, record, fmt::format("{}{}.", prefix, name));
  } else if constexpr (std::is_same_v<T, std::vector<Turn>>) {
    OrderedJson turns = OrderedJson::array();
    for (const Turn& t : value)
      turns.push_back(members_json<record_members::turn>(t, record, fmt::format("turn {} ", t.n)));
    return turns;
  } else {
    return masked_json(value);
  }
}

// The object of `s`'s members, in the order `members` lists them; `prefix`
// starts the name of each in a warning.
template <const auto& members, class Struct>
OrderedJson members_json(const Struct& s, const RunRecord& record, const std::string& prefix) {
  OrderedJson o = OrderedJson::object();
  for (const auto& m : members)
    std::visit(
        [&](auto field) { o[std::string(m.name)] = member_json(s.*field, record, prefix, m.name); },
        m.field);
  return o;
}

std::string render_run_record(const RunRecord& r) {
  return json::dump_json(members_json<record_members::record>(r, r, ""), 2);
}

// ---- listing ----------------------------------------------------------------

bool newer(const RunRecord& a, const RunRecord& b) {
  return a.created_at > b.created_at;
}

// Newest first, ties in the order they were added, then only `limit` kept.
// Stable sorting keeps that tie order across repeated trims too, since the
// kept prefix always precedes what is added after it.
void sort_and_trim(std::vector<RunRecord>& records, std::size_t limit) {
  std::stable_sort(records.begin(), records.end(), newer);
  if (records.size() > limit)
    records.erase(records.begin() + static_cast<long>(limit), records.end());
}

} // namespace

RunRecord new_run_record(std::string_view id, std::string_view repo, RunMode mode,
                         std::string_view prompt, std::string_view gate, std::string_view model) {
  RunRecord r;
  r.id = id;
  r.repo = repo;
  r.mode = record_mode_of(mode);
  r.prompt = prompt;
  r.gate = gate;
  r.branch = "ovrin";
  r.model = model;
  r.status = workspace::RunStatus::running;
  r.created_at = time::now_rfc3339();
  const auto self = static_cast<std::uint32_t>(::getpid());
  r.pid = self;
  r.pid_started = process_start_time(self);
  return r;
}

void write_run_record(const RunRecord& record, const fs::path& run_dir) {
  files::write_file_atomic(run_dir / kRecordFile, render_run_record(record),
                           files::RenameWording::renaming);
}

RunRecord load_run_record(const fs::path& run_dir) {
  return load_record_file(run_dir / kRecordFile);
}

namespace {

// Calls `take(name, file)` for each entry of `runs_dir` whose name is a run
// id, with its record as a `FoundRecord`, in the directory's order.
template <class Take> void walk_run_files(const fs::path& runs_dir, Take&& take) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(runs_dir.c_str()), ::closedir);
  if (!dir) return;
  const int dir_fd = ::dirfd(dir.get());
  std::string file = runs_dir.string();
  if (!file.empty() && file.back() != '/') file += '/';
  const std::size_t base_length = file.size();

  while (const dirent* entry = ::readdir(dir.get())) {
    // Run ids are ASCII, so checking the raw name is the same as checking it
    // decoded lossily: a name with any invalid byte fails either way.
    const std::string_view name = entry->d_name;
    if (!is_run_id(name)) continue;
    file.resize(base_length);
    file.append(name);
    file += '/';
    file.append(kRecordFile);
    take(name, FoundRecord{dir_fd, file.c_str() + base_length, file});
  }
}

// Calls `take(name, text)` for each record `walk_run_files` finds that reads
// as UTF-8, with its text, which lasts until `take` returns: one buffer serves
// every record.
template <class Take> void walk_run_texts(const fs::path& runs_dir, Take&& take) {
  std::string buffer;
  walk_run_files(runs_dir, [&](std::string_view name, const FoundRecord& file) {
    try {
      read_record_text(file, buffer);
    } catch (const Error&) {
      return; // not a readable record: not listed
    }
    take(name, std::string_view(buffer));
  });
}

// Calls `take(name, record)` for each record `walk_run_texts` finds that
// `read` makes a record of.
template <class Read, class Take>
void walk_read_runs(const fs::path& runs_dir, Read&& read, Take&& take) {
  walk_run_texts(runs_dir, [&](std::string_view name, std::string_view text) {
    RunRecord record;
    try {
      record = read(text);
    } catch (const Error&) {
      return; // not a readable record: not listed
    }
    take(name, std::move(record));
  });
}

// The same, each record read keeping what `fields` says.
template <class Take>
void walk_runs(const fs::path& runs_dir, Take&& take,
               const RecordFields& fields = RecordTexts::all) {
  walk_read_runs(
      runs_dir, [&](std::string_view text) { return parse_run_record(text, fields); }, take);
}

// ---- every record, read on a few threads -------------------------------------
//
// A pass over every record spends its time reading and checking each one,
// and the records do not depend on each other: a few threads read them at
// once, while what becomes of each stays on the calling thread, in the
// directory's order, exactly as a walk on one thread hands them over.

// Records named before their reading is shared out: the entries waiting in
// memory at once, whole records among them, stay twice this many (a batch
// being taken, and the next being read meanwhile).
constexpr std::size_t kBatch = 1024;
// A home with fewer records is read on the calling thread alone: starting
// threads would cost more than they save.
constexpr std::size_t kReadAlone = 512;
// The records a thread takes at a time: enough that taking them costs
// nothing, few enough that the threads end together.
constexpr std::size_t kShare = 32;

// The threads a walk reads on: one for each processor this process may run
// on, up to four.
unsigned reading_threads() {
  return static_cast<unsigned>(load::worker_threads(4));
}

// One batch of records read on a few threads: the records of `names` in
// the runs directory open at `dir_fd`, one entry a name, empty for a record
// that does not load. Its helpers start reading at once; the calling thread
// joins them when it asks for the entries. A walk hands the batch before
// over meanwhile, so the processors read the next records while the calling
// thread takes the last ones.
class BatchRead {
public:
  BatchRead(int dir_fd, std::vector<std::string> names, const RecordReading& read)
      : dir_fd_(dir_fd), names_(std::move(names)), read_(read), entries_(names_.size()) {}
  BatchRead(const BatchRead&) = delete;
  BatchRead& operator=(const BatchRead&) = delete;

  // Stops the helpers still reading, if the entries were never asked for.
  ~BatchRead() {
    next_ = names_.size();
    helpers_.clear();
  }

  // Starts up to `helpers` threads reading.
  void start(unsigned helpers) {
    try {
      for (unsigned i = 0; i < helpers; ++i)
        helpers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads do the same work.
    }
  }

  // Reads what is left on the calling thread, waits for the helpers and
  // gives the entries, in the order of the names; rethrows what stopped a
  // reading.
  std::vector<std::optional<RunEntry>>& finish() {
    work();
    helpers_.clear(); // joins them
    if (failure_) std::rethrow_exception(failure_);
    return entries_;
  }

private:
  void work() {
    std::string buffer;
    std::string relative;
    try {
      for (;;) {
        const std::size_t from = next_.fetch_add(kShare);
        if (from >= names_.size()) return;
        const std::size_t to = std::min(from + kShare, names_.size());
        for (std::size_t i = from; i < to; ++i) {
          relative.assign(names_[i]).append("/").append(kRecordFile);
          try {
            read_record_text(FoundRecord{dir_fd_, relative.c_str(), relative}, buffer);
            entries_[i].emplace(RunEntry{names_[i], read_(buffer)});
          } catch (const Error&) {
            // not a readable record: not listed
          }
        }
      }
    } catch (...) {
      const std::lock_guard lock(failure_mutex_);
      if (!failure_) failure_ = std::current_exception();
      next_ = names_.size(); // the others stop too
    }
  }

  const int dir_fd_;
  const std::vector<std::string> names_;
  const RecordReading& read_;
  std::vector<std::optional<RunEntry>> entries_;
  std::atomic<std::size_t> next_{0};
  std::mutex failure_mutex_;
  std::exception_ptr failure_;
  std::vector<std::jthread> helpers_; // last: joined before the rest goes
};

// Batches read one after the other on `threads` threads, the calling one
// among them: `hand_over` reads a batch whole, starts the reading of the
// batch after it, if any, and only then gives the first batch's entries to
// `take`, while the helpers read on.
class BatchPipeline {
public:
  BatchPipeline(int dir_fd, const RecordReading& read, unsigned threads)
      : dir_fd_(dir_fd), read_(read), threads_(threads) {}

  // Reads `names` (maybe none) after the batch before, and hands that one's
  // entries over in order: `take(entry, place)`, `place` its name's among
  // all the names given so far.
  template <class Take> void hand_over(std::vector<std::string> names, Take&& take) {
    std::unique_ptr<BatchRead> done = std::move(ahead_);
    const std::size_t first = std::exchange(named_, named_ + names.size());
    std::vector<std::optional<RunEntry>>* const entries = done ? &done->finish() : nullptr;
    if (!names.empty()) {
      if (threads_ > 1 && !started_) {
        // Every thread must inherit the blocked signals (base/signals.hpp).
        signals::start_signal_thread();
        started_ = true;
      }
      ahead_ = std::make_unique<BatchRead>(dir_fd_, std::move(names), read_);
      ahead_->start(threads_ - 1);
    }
    if (entries == nullptr) return;
    const std::size_t done_first = first - entries->size();
    for (std::size_t i = 0; i < entries->size(); ++i)
      if (std::optional<RunEntry>& entry = (*entries)[i]) take(std::move(*entry), done_first + i);
  }

  void set_threads(unsigned threads) { threads_ = threads; }

private:
  const int dir_fd_;
  const RecordReading& read_;
  unsigned threads_;
  bool started_ = false;
  std::size_t named_ = 0; // names given so far
  std::unique_ptr<BatchRead> ahead_;
};

// `walk_runs` on a few threads: the same entries, each handed to `take` on
// the calling thread in the directory's order.
template <class Take>
void walk_runs_on_threads(const fs::path& runs_dir, Take&& take, const RecordReading& read) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(runs_dir.c_str()), ::closedir);
  if (!dir) return;
  const unsigned threads = reading_threads();
  BatchPipeline batches(::dirfd(dir.get()), read, threads);
  const auto take_entry = [&](RunEntry&& entry, std::size_t) { take(std::move(entry)); };
  std::vector<std::string> names;
  bool shared = false; // a batch was read on threads: so is the rest
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (!is_run_id(name)) continue;
    names.emplace_back(name);
    if (names.size() == kBatch) {
      batches.hand_over(std::exchange(names, {}), take_entry);
      shared = true;
    }
  }
  if (!shared && names.size() < kReadAlone) batches.set_threads(1);
  batches.hand_over(std::move(names), take_entry);
  batches.hand_over({}, take_entry);
}

// The run ids under the runs directory `dir` is listing, each with its place
// in the listing, in the order of the ids: the two halves of an id's value
// and its place, twelve bytes a run.
std::vector<std::array<std::uint32_t, 3>> run_ids_in_order(DIR* dir) {
  std::vector<std::array<std::uint32_t, 3>> ids;
  std::uint32_t place = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::optional<std::uint64_t> value = run_id_value(entry->d_name);
    if (!value) continue;
    ids.push_back(
        {static_cast<std::uint32_t>(*value >> 32), static_cast<std::uint32_t>(*value), place++});
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// ---- the newest records without reading every one whole ---------------------
//
// A listing of the newest few needs every record's `created_at` but only the
// few it shows whole. `created_at` comes early in a record, so a look at the
// first bytes of each file finds it; only the records that make the list are
// then read whole, and strictly, in newest-first order until enough load.

constexpr std::size_t kSkimBytes = 4096;

bool skip_json_space(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t'))
    ++i;
  return i < s.size();
}

// Just past the closing quote of the string opening at `i`; npos when the
// text ends first.
std::size_t string_end(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); i += 2) {
    i = s.find_first_of("\"\\", i);
    if (i == std::string_view::npos) break;
    if (s[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// Just past the value starting at `i`, nested ones skipped whole; npos when
// the text ends first.
std::size_t value_end(std::string_view s, std::size_t i) {
  if (s[i] == '"') return string_end(s, i);
  if (s[i] != '{' && s[i] != '[') {
    const std::size_t end = s.find_first_of(",}] \n\r\t", i);
    return end;
  }
  std::size_t depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      i = string_end(s, i);
      if (i == std::string_view::npos) break;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

enum class Skim { found, truncated, unsure };

// The text of the top-level `created_at` member of a record's first bytes,
// for a record that reads. A text that is not such a record's may give any
// answer but never a wrong one for a valid record: anything unusual (an
// escape in a name or in the value, a member missing) is `unsure`, and the
// record is then read whole.
Skim skim_created_at(std::string_view s, std::string_view& value) {
  std::size_t i = 0;
  if (!skip_json_space(s, i)) return Skim::truncated;
  if (s[i++] != '{') return Skim::unsure;
  for (;;) {
    if (!skip_json_space(s, i)) return Skim::truncated;
    if (s[i] != '"') return Skim::unsure;
    std::size_t end = string_end(s, i);
    if (end == std::string_view::npos) return Skim::truncated;
    const std::string_view key = s.substr(i + 1, end - i - 2);
    if (key.find('\\') != std::string_view::npos) return Skim::unsure;
    i = end;
    if (!skip_json_space(s, i)) return Skim::truncated;
    if (s[i++] != ':') return Skim::unsure;
    if (!skip_json_space(s, i)) return Skim::truncated;
    if (key == "created_at") {
      if (s[i] != '"') return Skim::unsure;
      end = string_end(s, i);
      if (end == std::string_view::npos) return Skim::truncated;
      value = s.substr(i + 1, end - i - 2);
      return value.find('\\') == std::string_view::npos ? Skim::found : Skim::unsure;
    }
    end = value_end(s, i);
    if (end == std::string_view::npos) return Skim::truncated;
    i = end;
    if (!skip_json_space(s, i)) return Skim::truncated;
    if (s[i++] != ',') return Skim::unsure;
  }
}

// The `created_at` a record loads with, nothing for one that does not load.
// A look at its first bytes (or, for a long prompt, all of them) tells it
// surely for most; any other record is read whole into `buffer` and loaded,
// from the text already read when the look took it all.
std::optional<std::string> record_created_at(const fs::path& file, std::string& buffer) {
  static const RecordFields when{"created_at"};
  try {
    buffer = files::read_file_prefix(file, kSkimBytes);
    bool whole = buffer.size() < kSkimBytes;
    std::string_view value;
    Skim skim = skim_created_at(buffer, value);
    if (skim == Skim::truncated && !whole) {
      files::read_file_into(file, buffer);
      whole = true;
      skim = skim_created_at(buffer, value);
    }
    if (skim == Skim::found) return std::string(value);
    if (!whole) files::read_file_into(file, buffer);
    files::require_utf8(buffer);
    return parse_run_record(buffer, when).created_at;
  } catch (const Error&) {
    return std::nullopt; // not a readable record: not listed
  }
}

// What a listing knows of one record before it is read whole: only its
// time and its directory's name, since there is one for every record there
// is, and the few that make the list are read again whole.
struct Candidate {
  std::string created_at;
  std::string dir_name;
};

// Sorts `candidates` newest first, ties in the directory's order, and keeps
// the newest `limit`: whether any was let go. Trimming whenever twice the
// limit has piled up keeps a listing's memory to its length, however many
// records there are; the kept prefix always precedes what is added after it,
// so the stable sort keeps the tie order across trims.
bool trim_candidates(std::vector<Candidate>& candidates, std::size_t limit) {
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const Candidate& a, const Candidate& b) { return a.created_at > b.created_at; });
  if (candidates.size() <= limit) return false;
  candidates.erase(candidates.begin() + static_cast<long>(limit), candidates.end());
  return true;
}

std::vector<RunRecord> newest_records_read_whole(const fs::path& runs_dir, std::size_t limit,
                                                 const RecordFields& fields) {
  std::vector<RunRecord> records;
  walk_runs(
      runs_dir,
      [&](std::string_view, RunRecord&& record) {
        records.push_back(std::move(record));
        // Trimming whenever twice the limit has piled up keeps memory bounded.
        if (limit <= std::numeric_limits<std::size_t>::max() / 2 && records.size() >= 2 * limit)
          sort_and_trim(records, limit);
      },
      fields);
  sort_and_trim(records, limit);
  return records;
}

} // namespace

std::vector<RunRecord> list_runs(const fs::path& runs_dir, std::size_t limit,
                                 const RecordFields& fields) {
  std::vector<RunRecord> records;
  if (limit == 0) return records;
  std::vector<Candidate> candidates;
  bool dropped = false; // some candidate was trimmed away as too old
  std::string buffer;
  walk_run_files(runs_dir, [&](std::string_view name, const FoundRecord& found) {
    if (std::optional<std::string> created_at = record_created_at(fs::path(found.path), buffer))
      candidates.push_back({std::move(*created_at), std::string(name)});
    if (limit <= std::numeric_limits<std::size_t>::max() / 2 && candidates.size() >= 2 * limit)
      dropped = trim_candidates(candidates, limit) || dropped;
  });
  dropped = trim_candidates(candidates, limit) || dropped;
  for (const Candidate& candidate : candidates) {
    if (records.size() == limit) break;
    RunRecord record;
    try {
      record = load_record_file(runs_dir / candidate.dir_name / kRecordFile, buffer, fields);
    } catch (const Error&) {
      // Not a readable record, so not listed; when older candidates were
      // let go, one of them takes its place only by reading everything.
      if (dropped) return newest_records_read_whole(runs_dir, limit, fields);
      continue;
    }
    // A look that saw another `created_at` than the reader would have put the
    // record out of order (or it was written again meanwhile); reading
    // everything whole is never wrong.
    if (record.created_at != candidate.created_at)
      return newest_records_read_whole(runs_dir, limit, fields);
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<RunEntry> list_run_entries(const fs::path& runs_dir, const RecordFields& fields) {
  return gather_run_entries<RunEntry>(
      runs_dir, fields, [](RunEntry&& entry) { return std::optional<RunEntry>(std::move(entry)); });
}

void for_each_run_entry(const fs::path& runs_dir, const RecordFields& fields,
                        const std::function<void(RunEntry&&)>& take, ReadOn on) {
  for_each_run_entry(
      runs_dir, [&](std::string_view text) { return parse_run_record(text, fields); }, take, on);
}

void for_each_run_entry(const fs::path& runs_dir, const RecordReading& read,
                        const std::function<void(RunEntry&&)>& take, ReadOn on) {
  if (on == ReadOn::a_few_threads) {
    walk_runs_on_threads(runs_dir, take, read);
    return;
  }
  walk_read_runs(runs_dir, read, [&](std::string_view name, RunRecord&& record) {
    take(RunEntry{std::string(name), std::move(record)});
  });
}

void for_each_run_entry_by_id(const fs::path& runs_dir, const RecordFields& fields,
                              const std::function<void(RunEntry&&, std::size_t)>& take) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(runs_dir.c_str()), ::closedir);
  if (!dir) return;
  const std::vector<std::array<std::uint32_t, 3>> ids = run_ids_in_order(dir.get());
  const RecordReading read = [&](std::string_view text) { return parse_run_record(text, fields); };
  BatchPipeline batches(::dirfd(dir.get()), read,
                        ids.size() >= kReadAlone ? reading_threads() : 1u);
  const auto take_entry = [&](RunEntry&& entry, std::size_t place) {
    take(std::move(entry), ids[place][2]);
  };
  for (std::size_t from = 0; from < ids.size(); from += kBatch) {
    const std::size_t to = std::min(from + kBatch, ids.size());
    std::vector<std::string> names;
    for (std::size_t i = from; i < to; ++i)
      names.push_back(fmt::format("{:08x}{:08x}", ids[i][0], ids[i][1]));
    batches.hand_over(std::move(names), take_entry);
  }
  batches.hand_over({}, take_entry);
}

std::vector<std::size_t> newest_first(const std::vector<std::string>& created_at) {
  // Indices are sorted rather than the records: a record is large to move.
  std::vector<std::size_t> order(created_at.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return created_at[a] > created_at[b]; });
  return order;
}

std::string resolve_run_id(const Workspace& workspace, std::optional<std::string_view> id) {
  if (!id) {
    const std::vector<RunRecord> newest = list_runs(runs_dir(workspace.home), 1);
    if (newest.empty()) throw Error("no runs yet");
    // The id comes from inside a file; it is joined into a path only when it
    // is one.
    if (!is_run_id(newest.front().id)) throw Error("not a run id");
    return newest.front().id;
  }
  if (!is_run_id(*id)) throw Error("not a run id");
  return std::string(*id);
}

bool run_is_over(const fs::path& run_dir) {
  try {
    return load_run_record(run_dir).status != workspace::RunStatus::running;
  } catch (const Error&) {
    return true;
  }
}

std::optional<std::string> process_start_time(std::uint32_t pid) {
  return process::start_time(pid);
}

std::vector<std::string> run_models(const RunRecord& record) {
  std::vector<std::string> models;
  for (const Turn& turn : record.turns) {
    if (turn.model.empty()) continue;
    if (models.empty() || models.back() != turn.model) models.push_back(turn.model);
  }
  if (models.empty() && !record.model.empty()) models.push_back(record.model);
  return models;
}

} // namespace ovrin::workspace
