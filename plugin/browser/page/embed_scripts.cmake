# Writes the page scripts into one C++ header of string constants: each
# input file <name>.js becomes `k_<name>`. Run by the build with
# -DOUT=<header> -DINPUTS=<file|file|...>.
string(REPLACE "|" ";" INPUTS "${INPUTS}")
set(text "// Written by the build from plugin/browser/page/*.js; edit those.\n#pragma once\n\n#include <string_view>\n\nnamespace quorrin::agents::browser::page_js {\n")
foreach(in ${INPUTS})
  get_filename_component(name ${in} NAME_WE)
  file(READ ${in} body)
  string(FIND "${body}" ")pagejs\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${in} holds the raw string's closing delimiter")
  endif()
  string(APPEND text "inline constexpr std::string_view k_${name} = R\"pagejs(${body})pagejs\";\n")
endforeach()
string(APPEND text "}  // namespace quorrin::agents::browser::page_js\n")
# Rewritten only when it changes, so its users rebuild only then.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${text}")
