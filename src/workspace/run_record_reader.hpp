#pragma once
// The reader of `run.json` texts. Every caller that reads records back goes
// through it: `load_run_record`, the listings, the reports over every run, the
// clean-up and the stale run sweep.
//
// It takes one pass over the bytes and fills the record as it goes, with no
// document tree in between: the reports read every record there is, and
// building a tree of each one (a node and a map entry per member, a string
// per text) cost many times the reading of the files. It keeps the strict JSON
// reader's rules (base/strict_json.hpp) exactly: a text is accepted when that
// reader accepts it, and one it refuses is read again by that reader only for
// its message, so syntax errors name their place in its words.

#include "workspace/run_record.hpp"

#include <string_view>

namespace ovrin::workspace {

// The record in `text`, the contents of a `run.json`. Failures, the first
// that applies:
//  - the strict JSON reader's message when the text is not one JSON value, or
//    gives a member twice in one object, or nests deeper than it allows
//    ("duplicate field `id` at line 3 column 6", "trailing characters at ...");
//  - "invalid type: {what}, expected struct RunRecord" when it is not an
//    object;
//  - the first field error in the order the record lists its fields (a turn's
//    and a usage's fields in theirs; in a list, the first item in error):
//    "missing field `id`", "invalid type: null, expected a string",
//    "invalid value: integer `-1`, expected u32", "duplicate field
//    `remote_pushed`" (given under both its names).
// Only the members `fields` keeps are filled in (with
// `RecordTexts::without_long_texts`, all but `prompt` and `final_text`); the
// others are checked all the same, so the same texts fail with the same
// messages.
RunRecord parse_run_record(std::string_view text, const RecordFields& fields = RecordTexts::all);

} // namespace ovrin::workspace
