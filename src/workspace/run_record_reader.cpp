#include "workspace/run_record_reader.hpp"

#include "base/error.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "workspace/json_cursor.hpp"
#include "workspace/run_record_members.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <locale.h>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ovrin::workspace {

namespace {

using json::Json;

// The first field error in reading order. Each field has a slot, its place in
// the order the fields are read; an error in an earlier slot wins whatever
// the order of the members in the text.
class FirstError {
public:
  void offer(int slot, std::string message) {
    if (slot >= slot_) return;
    slot_ = slot;
    message_ = std::move(message);
  }
  bool any() const { return slot_ != INT_MAX; }
  std::string& message() { return message_; }

private:
  int slot_ = INT_MAX;
  std::string message_;
};

// The message a typed read gives for `value`, worded as every strict reader
// words it.
template <class Read> std::string message_of(Read&& read) {
  try {
    read();
  } catch (const Error& e) {
    return e.message();
  }
  return {};
}

std::string string_error(const Json& value) {
  return message_of([&] { json::as_string(value); });
}

std::string sequence_error(const Json& value) {
  return message_of([&] { json::as_array(value); });
}

std::string struct_error(const Json& value, std::string_view name) {
  return fmt::format("invalid type: {}, expected struct {}", json::describe(value), name);
}

// Whether two member names are the same. Names are a few bytes long and
// compared hundreds of times a record: a few word loads, the last ones
// overlapping the ones before, cost less than the call the library's
// comparison makes.
[[gnu::always_inline]] inline bool same_name(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const auto same_at = [&]<class Word>(Word, std::size_t i) {
    Word x;
    Word y;
    std::memcpy(&x, a.data() + i, sizeof x);
    std::memcpy(&y, b.data() + i, sizeof y);
    return x == y;
  };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (!same_at(std::uint64_t{}, i)) return false;
    return same_at(std::uint64_t{}, n - 8);
  }
  if (n >= 4) return same_at(std::uint32_t{}, 0) && same_at(std::uint32_t{}, n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The index of the member named `key` in `members`, trying `hint` first:
// records are written in member order. -1 for a name none has.
template <std::size_t N, class Member>
int member_index(const std::array<Member, N>& members, std::string_view key, int hint) {
  if (hint < static_cast<int>(N) && same_name(members[hint].name, key)) return hint;
  for (std::size_t i = 0; i < N; ++i)
    if (same_name(members[i].name, key)) return static_cast<int>(i);
  return -1;
}

// The members of one object seen so far, by their index in its field list,
// and the index the next member most likely has: records are written in
// field order.
struct SeenMembers {
  std::uint64_t bits = 0;
  int next = 0;

  // Marks member `i` as read; a member that comes twice makes the text
  // something the strict reader refuses.
  void mark(int i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (bits & bit) throw NotStrictJson{};
    bits |= bit;
    next = i + 1;
  }
  bool has(int i) const { return (bits & (std::uint64_t{1} << i)) != 0; }
};

// The run record read off a `JsonCursor`, field by field as the member
// tables describe them.
class Reader : JsonCursor {
public:
  Reader(std::string_view text, const RecordFields& fields) : JsonCursor(text), fields_(fields) {}

  RunRecord record() {
    if (peek() != '{') {
      const Json value = any_value();
      finish();
      throw Error(struct_error(value, "RunRecord"));
    }
    RunRecord r;
    FirstError errors;
    object_members<record_members::record>(r, errors, &fields_);
    finish();
    if (errors.any()) throw Error(std::move(errors.message()));
    return r;
  }

private:
  // ---- typed fields -------------------------------------------------------
  //
  // Each reads the value at the cursor whole whatever its type, so that the
  // rest of the text is still checked, and offers its error for `slot`.

  template <class T> void typed(T& out, int slot, FirstError& errors, bool keep = true) {
    if (!keep && quick_check<T>()) return;
    if (quick_typed(out)) return;
    const Json value = any_value();
    try {
      out = json::as<T>(value);
    } catch (const Error& e) {
      errors.offer(slot, e.message());
    }
  }

  // Reads the value at the cursor into `out` when it is plainly of its type,
  // as nearly every one is, without making a JSON value of it; otherwise
  // leaves the cursor where it was, for `typed` to read the value and word
  // its error.
  template <class T> bool quick_typed(T& out) {
    const char c = *p_;
    if constexpr (std::is_same_v<T, bool>) {
      if (c != 't' && c != 'f') return false;
      literal(c == 't' ? "true" : "false");
      out = c == 't';
      return true;
    } else if constexpr (std::is_same_v<T, double>) {
      if (c != '-' && !is_digit(c)) return false;
      out = number_token().as_double();
      return true;
    } else {
      static_assert(std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>);
      if (!is_digit(c)) return false;
      const char* start = p_;
      const Number n = number_token();
      if (n.kind == Number::Kind::unsigned_integer && n.u <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(n.u);
        return true;
      }
      p_ = start;
      return false;
    }
  }

  // Passes over the value at the cursor when it is plainly of type `T`
  // without working out what it is; otherwise leaves the cursor where it
  // was. Only numbers are worth the trouble.
  template <class T> bool quick_check() {
    if constexpr (std::is_same_v<T, bool>) {
      return false;
    } else {
      const char c = *p_;
      if (c != '-' && !is_digit(c)) return false;
      const char* start = p_;
      const Token t = number_syntax();
      const std::size_t length = t.length(p_);
      if constexpr (std::is_same_v<T, double>) {
        // Without an exponent, only a token of some three hundred digits can
        // pass a double's range.
        if (!t.exponent && length < 300) return true;
      } else {
        static_assert(std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>);
        // Up to 9 digits (19) fit whatever they say.
        constexpr std::size_t fits = std::is_same_v<T, std::uint32_t> ? 9 : 19;
        if (!t.negative && !t.fraction && !t.exponent && length <= fits) return true;
      }
      p_ = start;
      return false;
    }
  }

  void text_field(std::string& out, int slot, FirstError& errors, bool keep = true) {
    if (*p_ == '"') {
      const std::string_view s = string(value_buffer_);
      if (keep) out.assign(s);
      return;
    }
    errors.offer(slot, string_error(any_value()));
  }

  template <class Value>
  void word_field(StoredWord<Value>& out, int slot, FirstError& errors, bool keep) {
    if (*p_ == '"') {
      const std::string_view word = string(value_buffer_);
      if (keep) out = StoredWord<Value>::from_word(word);
      return;
    }
    errors.offer(slot, string_error(any_value()));
  }

  template <class T>
  void optional_field(std::optional<T>& out, int slot, FirstError& errors, bool keep) {
    if (*p_ == 'n') {
      literal("null");
      out.reset();
      return;
    }
    T value{};
    if constexpr (std::is_same_v<T, std::string>) {
      text_field(value, slot, errors, keep);
    } else {
      typed(value, slot, errors, keep);
    }
    if (keep) out = std::move(value);
  }

  void text_list(std::vector<std::string>& out, int slot, FirstError& errors, bool keep) {
    if (*p_ != '[') {
      errors.offer(slot, sequence_error(any_value()));
      return;
    }
    bool failed = false;
    array([&] {
      if (*p_ == '"') {
        const std::string_view item = string(value_buffer_);
        if (keep) out.emplace_back(item);
      } else if (const Json value = any_value(); !failed) {
        errors.offer(slot, string_error(value));
        failed = true;
      }
    });
  }

  // ---- members, as the tables describe them --------------------------------

  // The value at the cursor into `out`, read as its type says; errors are
  // offered for `slot`. A value not to `keep` is checked the same way, but
  // `out` may be left without it, and what costs memory is never made.
  template <class T> void member_value(T& out, int slot, FirstError& errors, bool keep) {
    if constexpr (std::is_same_v<T, std::string>) {
      text_field(out, slot, errors, keep);
    } else if constexpr (record_members::is_word<T>) {
      word_field(out, slot, errors, keep);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      text_list(out, slot, errors, keep);
    } else if constexpr (std::is_same_v<T, Usage>) {
      usage(out, slot, errors, keep);
    } else if constexpr (std::is_same_v<T, std::vector<Turn>>) {
      turns(out, slot, errors, keep);
    } else if constexpr (record_members::is_optional<T>) {
      optional_field(out, slot, errors, keep);
    } else {
      typed(out, slot, errors, keep);
    }
  }

  // The value at the cursor for the member `field` of `s`, kept there or
  // only checked.
  template <class Struct, class Field>
  void member_into(Struct& s, Field field, int slot, FirstError& errors, bool keep) {
    if (keep) {
      member_value(s.*field, slot, errors, true);
    } else {
      std::remove_reference_t<decltype(s.*field)> scratch{};
      member_value(scratch, slot, errors, false);
    }
  }

  // The object at the cursor into `s`, member by member as `members` lists
  // them, each member's error offered for its place in that list. A member
  // with an older name may come under either: read apart, since both at once
  // is an error of its own that outranks the type of either. `fields` says
  // which members to keep, every one when there is none; none is kept when
  // the object itself is not.
  template <const auto& members, class Struct>
  void object_members(Struct& s, FirstError& errors, const RecordFields* fields = nullptr,
                      bool keep_any = true) {
    constexpr int n = static_cast<int>(members.size());
    constexpr int renamed = record_members::renamed_member(members);
    static_assert(renamed >= -1, "at most one member of a table has an older name");
    static_assert(n + 1 <= 64, "the members seen are kept as bits of one word");
    constexpr int older = n; // the slot of the older name among the seen bits
    SeenMembers seen;
    FirstError renamed_errors[2]; // under its name, under the older one
    object([&](std::string_view name) {
      int i = member_index(members, name, seen.next);
      if constexpr (renamed >= 0)
        if (i < 0 && name == members[renamed].older_name) i = older;
      if (i < 0) return false;
      seen.mark(i);
      const bool is_renamed = i == renamed || i == older;
      const auto& m = members[is_renamed ? renamed : i];
      FirstError& to = is_renamed ? renamed_errors[i == older] : errors;
      const int index = is_renamed ? renamed : i;
      const bool keep =
          keep_any && (fields == nullptr || fields->keeps(static_cast<std::size_t>(index)));
      std::visit([&](auto field) { member_into(s, field, index, to, keep); }, m.field);
      if (i == older) seen.next = renamed + 1;
      return true;
    });
    for (int i = 0; i < n; ++i)
      if (members[i].is(record_members::required) && !seen.has(i))
        errors.offer(i, fmt::format("missing field `{}`", members[i].name));
    if constexpr (renamed >= 0) {
      const bool current = seen.has(renamed);
      const bool former = seen.has(older);
      if (current && former) {
        errors.offer(renamed, fmt::format("duplicate field `{}`", members[renamed].name));
      } else if (current || former) {
        FirstError& error = renamed_errors[former];
        if (error.any()) errors.offer(renamed, std::move(error.message()));
      }
    }
  }

  // ---- turns and usages only checked ----------------------------------------
  //
  // Most of a record is its turns, and most readers keep none of them. A
  // turn or a usage as the writer writes it, every member in its table's
  // order with a value plainly of its type, is checked here in one straight
  // pass; anything else (another order, a member more or less, a value the
  // typed reading would have to look at twice) puts the cursor back for the
  // general reading, which decides and words any error. Only text that is
  // not JSON at all is refused here, as the general reading refuses it too.

  // Checks the object at the cursor as `members` describes it. True, and
  // the cursor past it, when it is such an object; false, and the cursor
  // where it was, otherwise.
  template <const auto& members> bool checked_plainly() {
    const char* const start = p_;
    const std::size_t depth = depth_;
    if (plain_members<members>()) return true;
    p_ = start;
    depth_ = depth;
    return false;
  }

  template <const auto& members> bool plain_members() {
    ++p_; // '{'
    enter();
    // Member by member, each name known when this is compiled.
    const bool plain = [this]<std::size_t... I>(std::index_sequence<I...>) {
      return (plain_member<members, I>() && ...);
    }
    (std::make_index_sequence<members.size()>());
    if (!plain || peek() != '}') return false;
    ++p_;
    --depth_;
    return true;
  }

  template <const auto& members, std::size_t I> bool plain_member() {
    if constexpr (I > 0) {
      if (peek() != ',') return false;
      ++p_;
    }
    if (peek() != '"') return false;
    constexpr std::string_view name = members[I].name;
    // The name and its closing quote, with no escape in between.
    if (static_cast<std::size_t>(end_ - p_) < name.size() + 2 || p_[name.size() + 1] != '"' ||
        !same_name(std::string_view(p_ + 1, name.size()), name))
      return false;
    p_ += name.size() + 2;
    if (end_ - p_ >= 3 && p_[0] == ':' && p_[1] == ' ' && static_cast<unsigned char>(p_[2]) > ' ') {
      p_ += 2; // ": ", as the writer separates a name from its value
    } else {
      if (peek() != ':') return false;
      ++p_;
      peek();
    }
    constexpr auto field = std::get<members[I].field.index()>(members[I].field);
    return plain_value(field);
  }

  // The value at the cursor, passed over when it is plainly of the type of
  // `field`.
  template <class Struct, class T> bool plain_value(T Struct::*) {
    const char c = *p_;
    if constexpr (std::is_same_v<T, std::string>) {
      if (c != '"') return false;
      // A word of a few ASCII letters, nearly always: its end is found in
      // place, without the scanner's call.
      if (const char* close = json_bytes::short_plain_string_end(p_ + 1, end_)) {
        p_ = close + 1;
        return true;
      }
      string(value_buffer_);
      return true;
    } else if constexpr (std::is_same_v<T, bool>) {
      const auto passed = [this](std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            !same_name(std::string_view(p_, word.size()), word))
          return false;
        p_ += word.size();
        return true;
      };
      if (c == 't') return passed("true");
      return c == 'f' && passed("false");
    } else if constexpr (std::is_same_v<T, Usage>) {
      return c == '{' && plain_members<record_members::usage>();
    } else if constexpr (std::is_same_v<T, double>) {
      // A plain decimal: a sign or not, digits with no leading zero, a
      // fraction or not, and no exponent. Any such token of fewer than some
      // three hundred bytes is a double in range.
      const char* end = p_;
      if (*end == '-') ++end;
      const char* const digits = end;
      while (end < end_ && is_digit(*end))
        ++end;
      if (end == digits || (*digits == '0' && end - digits > 1)) return false;
      if (end < end_ && *end == '.') {
        const char* const fraction = ++end;
        while (end < end_ && is_digit(*end))
          ++end;
        if (end == fraction) return false;
      }
      if ((end < end_ && (*end == 'e' || *end == 'E')) || end - p_ >= 300) return false;
      p_ = end;
      return true;
    } else {
      // A count: digits without a sign, fraction or exponent, no more than
      // always fit, the first no zero unless it is the only one.
      static_assert(std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>);
      constexpr std::ptrdiff_t fits = std::is_same_v<T, std::uint32_t> ? 9 : 19;
      if (!is_digit(c)) return false;
      const char* end = p_ + 1;
      while (end < end_ && is_digit(*end))
        ++end;
      if (end - p_ > fits || (c == '0' && end - p_ > 1)) return false;
      if (end != end_ && (*end == '.' || *end == 'e' || *end == 'E')) return false;
      p_ = end;
      return true;
    }
  }

  void usage(Usage& u, int slot, FirstError& errors, bool keep) {
    if (*p_ != '{') {
      errors.offer(slot, struct_error(any_value(), "Usage"));
      return;
    }
    if (!keep && checked_plainly<record_members::usage>()) return;
    FirstError inner;
    object_members<record_members::usage>(u, inner, nullptr, keep);
    if (inner.any()) errors.offer(slot, std::move(inner.message()));
  }

  void turns(std::vector<Turn>& out, int slot, FirstError& errors, bool keep) {
    if (*p_ != '[') {
      errors.offer(slot, sequence_error(any_value()));
      return;
    }
    bool failed = false;
    array([&] {
      if (*p_ != '{') {
        const Json value = any_value();
        if (!failed) errors.offer(slot, struct_error(value, "Turn"));
        failed = true;
        return;
      }
      if (!keep && checked_plainly<record_members::turn>()) return;
      Turn t;
      FirstError inner;
      object_members<record_members::turn>(t, inner, nullptr, keep);
      if (inner.any() && !failed) {
        errors.offer(slot, std::move(inner.message()));
        failed = true;
      }
      if (keep) out.push_back(std::move(t));
    });
  }

  const RecordFields& fields_;
};

} // namespace

RecordFields::RecordFields(RecordTexts texts) {
  for (std::size_t i = 0; i < record_members::record.size(); ++i)
    if (texts == RecordTexts::all || !record_members::record[i].is(record_members::long_text))
      bits_ |= std::uint64_t{1} << i;
}

RecordFields::RecordFields(std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    const int i = member_index(record_members::record, name, 0);
    if (i < 0) throw std::invalid_argument(fmt::format("a run record has no member `{}`", name));
    bits_ |= std::uint64_t{1} << i;
  }
}

RunRecord parse_run_record(std::string_view text, const RecordFields& fields) {
  try {
    return Reader(text, fields).record();
  } catch (const NotStrictJson&) {
  }
  try {
    json::parse_strict(text);
  } catch (const nlohmann::json::exception& e) {
    // The strict reader reports through Error; this only keeps a stray
    // library exception from escaping as something else.
    throw Error(e.what());
  }
  // Both readers hold to the same rules, so the strict one refuses the text
  // too and never gets here.
  throw Error("invalid JSON");
}

} // namespace ovrin::workspace
