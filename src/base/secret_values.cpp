#include "base/secret_values.hpp"

#include "base/text.hpp"
#include "base/withheld.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

extern char** environ;

namespace ovrin::secrets {

// The values to look for, each in every form it may take, longest first,
// with a filter on their first bytes that lets a scan pass over almost every
// position of ordinary text at the cost of one load and one multiplication,
// however many values there are.
class Patterns {
public:
  explicit Patterns(std::vector<Secret> secrets);

  bool empty() const { return forms_.empty(); }
  std::size_t longest() const { return longest_; }
  const std::vector<Secret>& secrets() const { return secrets_; }

  // The longest piece of a value's form that `text` holds at its `where`
  // end, shorter than the form and at least `shortest_cut_piece` bytes: its
  // length and the value's index; a length of 0 when there is none.
  std::pair<std::size_t, std::size_t> piece_at(std::string_view text, CutEnd where) const;

  // Calls `take(begin, end, secret)` for each stretch of `text` that
  // occurrences cover, in order, `secret` indexing `secrets()`; stops early
  // when `take` returns false.
  template <class Take> void for_each_stretch(std::string_view text, Take&& take) const;

private:
  // Every value is at least this long, so its first bytes make a key.
  static constexpr std::size_t key_bytes = 8;
  static_assert(shortest_secret >= key_bytes);
  static constexpr unsigned filter_bits_log2 = 12;

  struct Form {
    std::string bytes;
    std::uint64_t key;
    std::size_t secret;
  };

  static std::uint64_t key_at(const char* at) {
    std::uint64_t key;
    std::memcpy(&key, at, key_bytes);
    return key;
  }
  static unsigned slot(std::uint64_t key) {
    return static_cast<unsigned>((key * 0x9E3779B97F4A7C15ull) >> (64 - filter_bits_log2));
  }
  bool may_start(std::uint64_t key) const {
    const unsigned s = slot(key);
    return (filter_[s / 64] >> (s % 64)) & 1u;
  }

  std::vector<Secret> secrets_;
  std::vector<Form> forms_;
  std::array<std::uint64_t, (1u << filter_bits_log2) / 64> filter_{};
  std::size_t longest_ = 0;
};

namespace {

// A variable ending in '_' and one of these (or named just that) holds a
// secret.
constexpr std::string_view secret_words[] = {
    "TOKEN",    "SECRET", "SECRET_KEY", "SECRET_ACCESS_KEY", "API_KEY", "PRIVATE_KEY",
    "PASSWORD", "PASSWD", "PASS"};

// The variables ovrin knows by name, listed before all others: the first of
// two sharing a value names it.
std::vector<std::string_view> named_variables() {
  std::vector<std::string_view> names(std::begin(withheld::forge_token_variables),
                                      std::end(withheld::forge_token_variables));
  names.insert(names.end(), std::begin(withheld::assistant_key_variables),
               std::end(withheld::assistant_key_variables));
  names.push_back(withheld::assistant_login_variable);
  return names;
}

bool plain_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool ends_with_word(std::string_view name, std::string_view word) {
  if (name.size() < word.size()) return false;
  const std::size_t at = name.size() - word.size();
  return text::equals_ignore_ascii_case(name.substr(at), word) && (at == 0 || name[at - 1] == '_');
}

bool usable(std::string_view value) {
  return value.size() >= shortest_secret && !text::is_blank(value);
}

// `s` as it stands between the quotes of a JSON string, with the escapes
// encoders use ('/' written "\/" when `slash`).
std::string json_escaped(std::string_view s, bool slash) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 8);
  for (const char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '/':
      out += slash ? "\\/" : "/";
      break;
    default:
      if (byte < 0x20) {
        out += "\\u00";
        out += hex[byte >> 4];
        out += hex[byte & 0xF];
      } else {
        out += c;
      }
    }
  }
  return out;
}

// The known values, swapped only by tests; each set lives as long as the
// process, so a mask that loaded one never reads freed memory.
std::atomic<const Patterns*> current{nullptr};
std::mutex installing;

void install(std::vector<Secret> secrets) {
  static std::vector<std::unique_ptr<const Patterns>> kept;
  auto patterns = std::make_unique<const Patterns>(std::move(secrets));
  std::lock_guard lock(installing);
  current.store(patterns.get(), std::memory_order_release);
  kept.push_back(std::move(patterns));
}

const Patterns* known_patterns() {
  const Patterns* patterns = current.load(std::memory_order_acquire);
  return patterns != nullptr && !patterns->empty() ? patterns : nullptr;
}

} // namespace

Patterns::Patterns(std::vector<Secret> secrets) {
  std::set<std::string> values;
  for (Secret& s : secrets)
    if (usable(s.value) && values.insert(s.value).second) secrets_.push_back(std::move(s));

  std::set<std::string> seen;
  const auto add = [&](std::string bytes, std::size_t secret) {
    if (!seen.insert(bytes).second) return;
    const std::uint64_t key = key_at(bytes.data());
    const unsigned s = slot(key);
    filter_[s / 64] |= std::uint64_t{1} << (s % 64);
    longest_ = std::max(longest_, bytes.size());
    forms_.push_back({std::move(bytes), key, secret});
  };
  for (std::size_t i = 0; i < secrets_.size(); ++i) {
    const std::string_view value = secrets_[i].value;
    const std::string_view trimmed = text::trim(value);
    for (const std::string_view form : {value, trimmed}) {
      if (!usable(form)) continue;
      add(std::string(form), i);
      add(json_escaped(form, false), i);
      add(json_escaped(form, true), i);
    }
  }
  // At any one place the longest form that matches is taken.
  std::stable_sort(forms_.begin(), forms_.end(),
                   [](const Form& a, const Form& b) { return a.bytes.size() > b.bytes.size(); });
}

template <class Take> void Patterns::for_each_stretch(std::string_view text, Take&& take) const {
  if (forms_.empty() || text.size() < key_bytes) return;
  constexpr std::size_t none = std::string_view::npos;
  std::size_t begin = none, end = 0, secret = 0;
  const char* data = text.data();
  for (std::size_t at = 0; at + key_bytes <= text.size(); ++at) {
    const std::uint64_t key = key_at(data + at);
    if (!may_start(key)) continue;
    for (const Form& form : forms_) {
      if (form.key != key || form.bytes.size() > text.size() - at ||
          std::memcmp(data + at + key_bytes, form.bytes.data() + key_bytes,
                      form.bytes.size() - key_bytes) != 0)
        continue;
      const std::size_t stop = at + form.bytes.size();
      if (begin != none && at < end) {
        end = std::max(end, stop);
      } else {
        if (begin != none && !take(begin, end, secret)) return;
        begin = at;
        end = stop;
        secret = form.secret;
      }
      break;
    }
  }
  if (begin != none) take(begin, end, secret);
}

std::pair<std::size_t, std::size_t> Patterns::piece_at(std::string_view text, CutEnd where) const {
  std::pair<std::size_t, std::size_t> best{0, 0};
  for (const Form& form : forms_) {
    const std::string_view bytes = form.bytes;
    for (std::size_t n = std::min(bytes.size() - 1, text.size()); n > best.first; --n) {
      if (n < shortest_cut_piece) break;
      const bool found = where == CutEnd::end ? text.ends_with(bytes.substr(0, n))
                                              : text.starts_with(bytes.substr(bytes.size() - n));
      if (found) {
        best = {n, form.secret};
        break;
      }
    }
  }
  return best;
}

bool names_a_secret(std::string_view name) {
  if (!plain_name(name)) return false;
  for (const std::string_view known : named_variables())
    if (name == known) return true;
  return std::any_of(std::begin(secret_words), std::end(secret_words),
                     [&](std::string_view word) { return ends_with_word(name, word); });
}

std::vector<Secret> secrets_of_environment(const std::vector<std::string_view>& entries) {
  const std::vector<std::string_view> named = named_variables();
  const auto rank = [&](std::string_view name) {
    return static_cast<std::size_t>(std::find(named.begin(), named.end(), name) - named.begin());
  };
  std::vector<Secret> found;
  std::set<std::string_view> names;
  for (const std::string_view entry : entries) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, equals);
    const std::string_view value = entry.substr(equals + 1);
    // The first of a repeated name is the one getenv gives.
    if (!names.insert(name).second || !names_a_secret(name) || !usable(value)) continue;
    found.push_back({std::string(name), std::string(value)});
  }
  std::stable_sort(found.begin(), found.end(), [&](const Secret& a, const Secret& b) {
    const std::size_t ra = rank(a.variable), rb = rank(b.variable);
    return ra != rb ? ra < rb : a.variable < b.variable;
  });
  std::vector<Secret> unique;
  std::set<std::string_view> values;
  for (Secret& s : found)
    if (values.insert(s.value).second) unique.push_back(std::move(s));
  return unique;
}

void init_from_environment() {
  std::vector<std::string_view> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    entries.emplace_back(*entry);
  install(secrets_of_environment(entries));
}

std::vector<Secret> known() {
  const Patterns* patterns = current.load(std::memory_order_acquire);
  return patterns != nullptr ? patterns->secrets() : std::vector<Secret>{};
}

std::vector<Secret> replace_known(std::vector<Secret> secrets) {
  std::vector<Secret> before = known();
  install(std::move(secrets));
  return before;
}

std::string marker(std::string_view variable) {
  std::string m = "[masked ";
  m += variable;
  m += ']';
  return m;
}

void mask_in_place(std::string& text) {
  const Patterns* patterns = known_patterns();
  if (patterns == nullptr) return;
  std::string out;
  std::size_t copied = 0;
  bool changed = false;
  patterns->for_each_stretch(text, [&](std::size_t begin, std::size_t end, std::size_t secret) {
    if (!changed) out.reserve(text.size());
    changed = true;
    out.append(text, copied, begin - copied);
    out += marker(patterns->secrets()[secret].variable);
    copied = end;
    return true;
  });
  if (!changed) return;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

void mask_cut_in_place(std::string& text, CutEnd where) {
  const Patterns* patterns = known_patterns();
  if (patterns == nullptr) return;
  const auto [length, secret] = patterns->piece_at(text, where);
  if (length == 0) return mask_in_place(text);
  // The piece and every whole value, merged where they overlap, so no part
  // of either stays.
  struct Stretch {
    std::size_t begin, end, secret;
  };
  std::vector<Stretch> stretches;
  patterns->for_each_stretch(text, [&](std::size_t b, std::size_t e, std::size_t s) {
    stretches.push_back({b, e, s});
    return true;
  });
  const Stretch piece = where == CutEnd::end ? Stretch{text.size() - length, text.size(), secret}
                                             : Stretch{0, length, secret};
  stretches.insert(
      std::lower_bound(stretches.begin(), stretches.end(), piece,
                       [](const Stretch& a, const Stretch& b) { return a.begin < b.begin; }),
      piece);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < stretches.size();) {
    Stretch merged = stretches[i];
    for (++i; i < stretches.size() && stretches[i].begin < merged.end; ++i)
      merged.end = std::max(merged.end, stretches[i].end);
    out.append(text, copied, merged.begin - copied);
    out += marker(patterns->secrets()[merged.secret].variable);
    copied = merged.end;
  }
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

std::string mask(std::string_view text) {
  std::string out(text);
  mask_in_place(out);
  return out;
}

std::optional<std::string> first_secret_in(std::string_view text) {
  const Patterns* patterns = known_patterns();
  if (patterns == nullptr) return std::nullopt;
  std::optional<std::string> found;
  patterns->for_each_stretch(text, [&](std::size_t, std::size_t, std::size_t secret) {
    found = patterns->secrets()[secret].variable;
    return false;
  });
  return found;
}

PieceFinder::PieceFinder() : patterns_(known_patterns()) {}
PieceFinder::~PieceFinder() = default;

bool PieceFinder::looking() const {
  return patterns_ != nullptr;
}

void PieceFinder::feed(std::string_view piece) {
  if (patterns_ == nullptr || found_ || piece.empty()) return;
  const auto look = [&](std::string_view text) {
    patterns_->for_each_stretch(text, [&](std::size_t, std::size_t, std::size_t secret) {
      found_ = patterns_->secrets()[secret].variable;
      return false;
    });
  };
  // A value that begins in what was carried over and ends in this piece.
  const std::size_t overlap = patterns_->longest() - 1;
  if (!carry_.empty()) {
    const std::size_t old = carry_.size();
    carry_.append(piece.substr(0, overlap));
    look(carry_);
    carry_.resize(old);
    if (found_) return;
  }
  look(piece);
  if (found_) return;
  if (piece.size() >= overlap) {
    carry_.assign(piece.substr(piece.size() - overlap));
  } else {
    carry_.append(piece);
    if (carry_.size() > overlap) carry_.erase(0, carry_.size() - overlap);
  }
}

} // namespace ovrin::secrets
