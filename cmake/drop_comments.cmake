# Writes INPUT, Python text, into OUTPUT without its comment lines and blank
# lines, but for its opening block of comments, which says what the text is.
# For text the interpreter reads anew at every run, where each line read is
# paid again: the comments stay in the tree, with the text they explain.
# Only whole lines of comment go; a `#` after code or in a string stays.
# Run at build time: cmake -DINPUT=… -DOUTPUT=… -P drop_comments.cmake
file(READ "${INPUT}" text)
string(FIND "${text}" "\n\n" opening_end)
if(opening_end EQUAL -1)
  set(opening_end 0)
endif()
string(SUBSTRING "${text}" 0 ${opening_end} opening)
string(SUBSTRING "${text}" ${opening_end} -1 rest)
string(REGEX REPLACE "\n[ ]*#[^\n]*" "" rest "${rest}")
string(REGEX REPLACE "\n\n+" "\n" rest "${rest}")
file(WRITE "${OUTPUT}.tmp" "${opening}${rest}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
