# Writes the bytes of INPUT into OUTPUT as a C++ header declaring
# `inline constexpr unsigned char ${NAME}[]` (no terminating zero), so a
# source file of another language lives in the tree as itself and is still
# carried inside the binary. Run at build time: cmake -DINPUT=… -DOUTPUT=…
# -DNAME=… -P embed_text.cmake
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" hex_length)
# Two hexadecimal digits per byte, sixteen bytes per line.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n  " bytes "${bytes}")
get_filename_component(source_name "${INPUT}" NAME)
set(text "// Generated from ${source_name} at build time; edit that file instead.\n")
string(APPEND text "#pragma once\n\n")
string(APPEND text "inline constexpr unsigned char ${NAME}[] = {\n  ${bytes}\n};\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
