# Writes OUT, a header of string constants, one per JavaScript file in IN (a list): the scripts
# that run inside pages live as JavaScript files and are built into the program this way.
# `foo_bar.js` becomes `ql_journey::page_js::foo_bar`. Whole-line `//` comments are dropped:
# they are for the reader, not for every page the script is sent to.
set(text "// Generated from ql-journey/src/page_js by cmake/EmbedPageScripts.cmake; edit those files.\n")
string(APPEND text "#pragma once\n#include <string_view>\nnamespace ql_journey::page_js {\n")
foreach(file IN LISTS IN)
  if(file STREQUAL "")
    continue()
  endif()
  get_filename_component(name ${file} NAME_WE)
  file(READ ${file} body)
  string(REGEX REPLACE "(^|\n)[ \t]*//[^\n]*" "" body "${body}")
  string(FIND "${body}" ")ql_js\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} holds the text that ends its string constant")
  endif()
  string(APPEND text "inline constexpr std::string_view ${name} = R\"ql_js(${body})ql_js\";\n")
endforeach()
string(APPEND text "}  // namespace ql_journey::page_js\n")
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
