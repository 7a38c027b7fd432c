#include "run/assistant/event_scan.hpp"

#include "base/json_bytes.hpp"
#include "base/json_scanner.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace ovrin::run::event_scan {

namespace {

// The names of the members each kind of object is read by, with their
// quotes, as they are written without escapes; a name is told by its place
// in its list.
constexpr std::array<std::string_view, 5> kRootNames = {"\"type\"", "\"result\"", "\"message\"",
                                                        "\"cost_usd\"", "\"total_cost_usd\""};
constexpr std::array<std::string_view, 1> kMessageNames = {"\"content\""};
constexpr std::array<std::string_view, 8> kBlockNames = {
    "\"type\"",  "\"text\"",    "\"id\"",       "\"name\"",
    "\"input\"", "\"content\"", "\"is_error\"", "\"tool_use_id\""};
// A block's members by the places of their names.
constexpr std::array<Value Block::*, 8> kBlockMembers = {
    &Block::type,  &Block::text,    &Block::id,       &Block::name,
    &Block::input, &Block::content, &Block::is_error, &Block::tool_use_id};
constexpr int kInput = 4;
const Block kBlankBlock{};

// The types the rendering tells apart as they are written, quotes
// included, in the order of `Type` past `untold`: those of events, then
// those of blocks.
constexpr std::array<std::string_view, 6> kTypes = {
    "\"assistant\"", "\"user\"", "\"result\"", "\"text\"", "\"tool_use\"", "\"tool_result\""};
constexpr std::array<std::string_view, 3> kEventTypes = {kTypes[0], kTypes[1], kTypes[2]};
constexpr std::array<std::string_view, 3> kBlockTypes = {kTypes[3], kTypes[4], kTypes[5]};
static_assert(static_cast<std::size_t>(Type::tool_result) == kTypes.size());

// The bytes a name is looked for in place in: the longest name with its
// quotes.
constexpr std::ptrdiff_t kLongestName = 16;

// The place in `names` of the name whose opening quote is at `p` when it
// stands there as listed, and its length with its quotes; -1 for any other.
// `kLongestName` bytes from `p` on are readable. Each name is compared with
// its length and bytes known, so the usual name costs a few comparisons
// instead of a look for its end and a check against the object's others.
template <const auto& names> int name_at(const char* p, std::size_t& length) {
  static_assert(std::ranges::all_of(names, [](std::string_view name) {
    return static_cast<std::ptrdiff_t>(name.size()) <= kLongestName;
  }));
  int found = -1;
  [&]<std::size_t... i>(std::index_sequence<i...>) {
    (void)((names[i][1] == p[1] && std::memcmp(p, names[i].data(), names[i].size()) == 0 &&
            (found = static_cast<int>(i), length = names[i].size(), true)) ||
           ...);
  }
  (std::make_index_sequence<names.size()>{});
  return found;
}

// The place in `names` of `key`, a name read and unescaped, or -1.
template <const auto& names> int name_index(std::string_view key) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i].substr(1, names[i].size() - 2) == key) return static_cast<int>(i);
  return -1;
}

} // namespace

std::string_view Scanner::string_of(Value value, std::string& scratch) {
  const std::string_view inside = value.text().substr(1, value.text().size() - 2);
  if (value.plain() || inside.find('\\') == std::string_view::npos) return inside;
  json::unescape(inside, scratch);
  return scratch;
}

std::string_view Scanner::first_line_of(Value value, std::string& scratch) {
  const std::string_view inside = value.text().substr(1, value.text().size() - 2);
  if (value.plain() || inside.find('\\') == std::string_view::npos)
    return inside.substr(0, inside.find('\n'));
  json::unescape(inside, scratch, true);
  if (!scratch.empty() && scratch.back() == '\n') scratch.pop_back();
  return scratch;
}

double Scanner::number_of(Value value) {
  return json::number_value(value.text()).as_double();
}

void Scanner::begin(const char* to, Event& event, bool line_mode, bool adding) {
  scan_.begin(to, line_mode);
  event_ = &event;
  event.type = {};
  event.result = {};
  event.total_cost_usd = {};
  event.cost_usd = {};
  if (adding) return;
  event.blocks.clear();
  event.input_members.clear();
}

// Every reading step below takes where it starts and gives back where it
// stopped, or nullptr when what it read is not JSON: the cursor stays in a
// register instead of going through memory at every byte.

// Read inline by the loops of objects and arrays: most values are short
// strings, which then cost no call.
[[gnu::always_inline]] inline const char* Scanner::value(const char* p, Role role,
                                                         std::size_t block, Value* out) {
  p = scan_.token(p);
  if (p == nullptr) return nullptr;
  const char* start = p;
  bool plain = false;
  switch (*p) {
  case '{':
    p = any_object(p, role, block);
    break;
  case '[':
    p = role == Role::content ? array(p, role) : scan_.skip_value(p);
    break;
  case '"':
    p = scan_.string(p, plain);
    break;
  case 't':
    p = scan_.literal(p, "true");
    break;
  case 'f':
    p = scan_.literal(p, "false");
    break;
  case 'n':
    p = scan_.literal(p, "null");
    break;
  default:
    p = scan_.number(p);
    break;
  }
  if (p != nullptr && out != nullptr) {
    const auto length = static_cast<std::size_t>(p - start);
    if (length > Value::kLongest) return scan_.refuse(json::Fault::unexpected, start);
    *out = Value(std::string_view(start, length), plain);
  }
  return p;
}

// Each role has its own reading of objects, so the members of the usual
// object are matched with no test of what it is.
const char* Scanner::any_object(const char* p, Role role, std::size_t block) {
  switch (role) {
  case Role::root:
    return object<Role::root>(p, block);
  case Role::message:
    return object<Role::message>(p, block);
  case Role::block:
    return object<Role::block>(p, block);
  case Role::input:
    return object<Role::input>(p, block);
  default: // nothing in it is read
    return scan_.skip_value(p);
  }
}

template <Scanner::Role role> int Scanner::known_name_at(const char* p, std::size_t& length) {
  if constexpr (role == Role::root) return name_at<kRootNames>(p, length);
  if constexpr (role == Role::message) return name_at<kMessageNames>(p, length);
  if constexpr (role == Role::block) return name_at<kBlockNames>(p, length);
  return -1;
}

template <Scanner::Role role> int Scanner::known_name(std::string_view key) {
  if constexpr (role == Role::root) return name_index<kRootNames>(key);
  if constexpr (role == Role::message) return name_index<kMessageNames>(key);
  if constexpr (role == Role::block) return name_index<kBlockNames>(key);
  return -1;
}

// Reads the value of a `type` member at `p` into `to` when it is one of the
// types the rendering tells apart, written plainly there: just past it, or
// nullptr when it is not, and the value is read the usual way. `kLongestName`
// bytes from `p` on are readable.
template <Scanner::Role role>
[[gnu::always_inline]] inline const char* Scanner::type_at(const char* p, Value& to) {
  std::size_t length = 0;
  const int found =
      role == Role::root ? name_at<kEventTypes>(p, length) : name_at<kBlockTypes>(p, length);
  if (found < 0) return nullptr;
  // Past `untold`, the events' types come first.
  const int told = 1 + found + (role == Role::root ? 0 : static_cast<int>(kEventTypes.size()));
  to = Value(std::string_view(p, length), true, static_cast<Type>(told));
  return p + length;
}

std::string_view spelling(Type type) {
  if (type == Type::untold) return {};
  const std::string_view quoted = kTypes[static_cast<std::size_t>(type) - 1];
  return quoted.substr(1, quoted.size() - 2);
}

// The member of the event itself that the rendering reads, by the place of
// its name.
Value* Scanner::root_member(int known, Role& inner) {
  switch (known) {
  case 0:
    return &event_->type;
  case 1:
    return &event_->result;
  case 2:
    inner = Role::message;
    return nullptr;
  case 3:
    return &event_->cost_usd;
  case 4:
    return &event_->total_cost_usd;
  default:
    return nullptr;
  }
}

template <Scanner::Role role> const char* Scanner::object(const char* p, std::size_t block) {
  [[maybe_unused]] const char* const opening = p;
  if (!scan_.enter(p)) return nullptr;
  const char* const end = scan_.end();
  p = scan_.space(p + 1);
  if (p != end && *p == '}') {
    scan_.leave();
    if constexpr (role == Role::input)
      event_->blocks[block].input_members = {
          static_cast<std::uint32_t>(event_->input_members.size()), 0, true, p != opening + 1,
          false};
    return p + 1;
  }
  json::NameCheck::Object names = scan_.names().open();
  // The names this kind of object is read by that were met: those are
  // checked for repeats here, and only the others by the name check.
  [[maybe_unused]] std::uint32_t met = 0;
  // What an input's reading finds out about how it is written.
  [[maybe_unused]] Value member;
  [[maybe_unused]] bool as_written = true;
  [[maybe_unused]] std::string_view previous;
  [[maybe_unused]] std::size_t written_size = 1;
  [[maybe_unused]] bool listed = true;
  [[maybe_unused]] bool rewritten = false;
  [[maybe_unused]] const std::size_t first_member = event_->input_members.size();
  for (;;) {
    p = scan_.token(p);
    if (p == nullptr || *p != '"') return nullptr;
    std::string_view key;
    const char* const name_start = p;
    int known = -1;
    if constexpr (role != Role::input) {
      std::size_t length = 0;
      if (end - p >= kLongestName && (known = known_name_at<role>(p, length)) >= 0) p += length;
    }
    if (known < 0) {
      p = scan_.name_text(p, key);
      if (p == nullptr) return nullptr;
      known = known_name<role>(key);
      if (known < 0) scan_.names().add(names, key);
    }
    if constexpr (role != Role::input) {
      if (known >= 0) {
        const std::uint32_t bit = std::uint32_t{1} << known;
        if ((met & bit) != 0) return scan_.refuse(json::Fault::duplicate, p - 1);
        met |= bit;
      }
    }
    [[maybe_unused]] const char* const name_end = p;
    // A name with an escape was unescaped elsewhere.
    [[maybe_unused]] const bool plain = key.data() == name_start + 1;
    p = scan_.past(p, ':');
    if (p == nullptr) return nullptr;

    Role inner = Role::none;
    Value* slot = nullptr;
    if constexpr (role == Role::root) {
      slot = root_member(known, inner);
    } else if constexpr (role == Role::message) {
      if (known == 0) inner = Role::content;
    } else if constexpr (role == Role::block) {
      // A block's members hold no blocks, so reading them moves none.
      if (known >= 0) {
        slot = &(event_->blocks[block].*kBlockMembers[static_cast<std::size_t>(known)]);
        if (known == kInput) inner = Role::input;
      }
    } else if constexpr (role == Role::input) {
      slot = &member;
    }
    [[maybe_unused]] const std::size_t rewritten_before = scan_.rewritten_escapes();
    const char* told = nullptr;
    if constexpr (role == Role::root || role == Role::block) {
      if (known == 0 && end - p >= kLongestName) told = type_at<role>(p, *slot);
    }
    p = told != nullptr ? told : value(p, inner, block, slot);
    if (p == nullptr) return nullptr;
    if constexpr (role == Role::input) {
      // Whether a string value's escapes are all written back the same by
      // the JSON library: none is `\u` or `\/`, which it writes otherwise.
      // An assistant escapes line feeds, quotes and backslashes so.
      const bool escapes_as_read = scan_.rewritten_escapes() == rewritten_before;
      // Names in order, plain, and values that need no rewriting.
      as_written = as_written && plain && (previous.data() == nullptr || previous < key) &&
                   (member.plain() || member.text() == "true" || member.text() == "false" ||
                    member.text() == "null" || (member.is_string() && escapes_as_read));
      previous = key;
      written_size += key.size() + 3 + member.text().size() + 1;
      const char first = member.text().front();
      listed = listed && plain && first != '{' && first != '[';
      if (listed) {
        rewritten = rewritten || (first == '"' && !escapes_as_read);
        event_->input_members.push_back(
            {std::string_view(name_start, static_cast<std::size_t>(name_end - name_start)),
             member.text()});
      }
    }

    p = scan_.token(p);
    if (p == nullptr) return nullptr;
    if (*p == ',') {
      ++p;
      continue;
    }
    if (*p != '}') return nullptr;
    ++p;
    break;
  }
  if (!scan_.names_unique(names, p)) return nullptr;
  scan_.leave();
  // Its size tells that no space was passed over.
  if constexpr (role == Role::input) {
    Block& owner = event_->blocks[block];
    const bool spaced = static_cast<std::size_t>(p - opening) != written_size;
    owner.input_as_written = as_written && !spaced;
    if (listed) {
      owner.input_members = {
          static_cast<std::uint32_t>(first_member),
          static_cast<std::uint32_t>(event_->input_members.size() - first_member), true, spaced,
          rewritten};
    } else {
      event_->input_members.resize(first_member);
    }
  }
  return p;
}

// The list of the message's content: its objects are blocks.
const char* Scanner::array(const char* p, Role role) {
  if (!scan_.enter(p)) return nullptr;
  const char* const end = scan_.end();
  p = scan_.space(p + 1);
  if (p != end && *p == ']') {
    scan_.leave();
    return p + 1;
  }
  for (;;) {
    p = scan_.space(p);
    if (role == Role::content && p != end && *p == '{') {
      const std::size_t index = event_->blocks.size();
      // Copied from a blank block rather than made in place: the compiler
      // clears a new one with `rep stos`, which costs more than the whole
      // reading of a short block.
      event_->blocks.push_back(kBlankBlock);
      p = object<Role::block>(p, index);
      if (p == nullptr) return nullptr;
    } else {
      p = value(p, Role::none, 0, nullptr);
      if (p == nullptr) return nullptr;
    }
    p = scan_.token(p);
    if (p == nullptr) return nullptr;
    if (*p == ',') {
      ++p;
      continue;
    }
    if (*p != ']') return nullptr;
    ++p;
    break;
  }
  scan_.leave();
  return p;
}

bool Scanner::scan(std::string_view line, Event& event) {
  begin(line.data() + line.size(), event, false);
  const char* p = value(line.data(), Role::root, 0, nullptr);
  if (p == nullptr) return false;
  p = scan_.skip_space(p);
  return p == scan_.end();
}

const char* Scanner::scan_line(const char* from, const char* to, Event& event, bool adding) {
  begin(to, event, true, adding);
  const char* p = value(from, Role::root, 0, nullptr);
  if (p == nullptr) return nullptr;
  // The usual line ends where its value does.
  if (p != scan_.end() && *p == '\n') return p;
  p = scan_.skip_space(p);
  return p != scan_.end() && *p == '\n' ? p : nullptr;
}

const char* Scanner::scan_line(const char* from, const char* to, Event& event) {
  return scan_line(from, to, event, false);
}

const char* Scanner::scan_line_adding(const char* from, const char* to, Event& event) {
  const std::size_t blocks = event.blocks.size();
  const std::size_t members = event.input_members.size();
  const char* const feed = scan_line(from, to, event, true);
  if (feed != nullptr) return feed;
  event.blocks.resize(blocks);
  event.input_members.resize(members);
  return nullptr;
}

} // namespace ovrin::run::event_scan
