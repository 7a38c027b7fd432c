#pragma once
// Reading the process environment.

namespace ovrin::env {

// The value of environment variable `name`, or nullptr when it is unset or
// set to the empty text: for every setting where an empty value means "not
// set", as git and the usual tools treat them.
const char* non_empty(const char* name);

} // namespace ovrin::env
