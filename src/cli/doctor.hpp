#pragma once
// `ovrin doctor`: for every registered repository, the settings that would
// make unattended runs fail, pass without testing, or go unprotected, each
// with the command that fixes it. It only reads the registry, operator.toml,
// the repositories and the task store, and it always ends with status 0:
// what it finds is reported, never raised.

#include "workspace/workspace.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace ovrin::cli {

// The report, handed to `emit` a repository at a time, so a person sees
// each block as soon as its checks are done.
void write_doctor_report(const workspace::Workspace& workspace,
                         const std::function<void(std::string_view)>& emit);

// The whole report as one text.
std::string doctor_report(const workspace::Workspace& workspace);

// Prints the report as it is written.
void doctor_command(const workspace::Workspace& workspace);

} // namespace ovrin::cli
