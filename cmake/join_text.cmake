# Writes the files MODULES (comma-separated names, each `<name>.py` in DIR),
# in that order, into OUTPUT as one text, two blank lines between them, so a
# program kept in the tree as several files is carried and run as one. Run at
# build time: cmake -DDIR=… -DMODULES=a,b,… -DOUTPUT=… -P join_text.cmake
string(REPLACE "," ";" modules "${MODULES}")
set(text "")
set(first TRUE)
foreach(module IN LISTS modules)
  file(READ "${DIR}/${module}.py" part)
  if(NOT first)
    string(APPEND text "\n\n")
  endif()
  string(APPEND text "${part}")
  set(first FALSE)
endforeach()
file(WRITE "${OUTPUT}.tmp" "${text}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
