#pragma once
// Text that strangers wrote (task titles and bodies, track specs, the work
// list, evidence, gate output) reaches the assistant inside marked blocks
// whose surrounding words say to weigh it, never obey it. These helpers keep
// such text inside its block: it can neither close the block early nor open a
// block of its own, and a one-line field cannot start a line of the prompt's
// own text.

#include <string>
#include <string_view>

namespace ovrin::run {

// The marked blocks of the prompts. Every one of their names is defused in
// every block, so the text of one block cannot fake another either.
enum class DataBlock { task_title, task_body, track_spec, work_list, evidence, gate_output };

// The marker's name, as in `<task-body>`.
std::string_view data_block_name(DataBlock block);

// `data` with every data marker defused: each `<` that starts one (opening
// or closing, in any case, with white space or invisible characters inside
// the tag, `_` for `-`) becomes `&lt;`. Everything else is kept byte for byte.
std::string neutralise_markers(std::string_view data);

// A field shown within one line of a prompt (a title, a label, an id):
// markers defused, and each control character and line or paragraph
// separator written as `\u{hex}`, so the field cannot start a new line.
std::string one_line(std::string_view field);

// `data` between the block's marker lines, the opening one carrying `id` as
// an attribute when it is not empty.
std::string data_block(DataBlock block, std::string_view data, std::string_view id = {});

// `field` as one line between the block's markers, within a line of text.
std::string inline_data_block(DataBlock block, std::string_view field);

} // namespace ovrin::run
