// toml++'s parser and printers, compiled once here rather than loaded from
// libtomlplusplus.so at every start (see CMakeLists.txt). TOML_HEADER_ONLY=0
// keeps the definitions out of every other translation unit.

#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
