# Writes a C++ source defining `const std::string_view <SYMBOL>` in namespace <NAMESPACE> with the
# bytes of <INPUT>, so a page or an image travels inside the executable instead of beside it.
#   cmake -DINPUT=page.html -DOUT=page.cpp -DSYMBOL=kPage -DNAMESPACE=edge::x -P EmbedText.cmake
# Used through edge_embed_text() (below, when included from a CMakeLists).
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" content)
  set(delim "edge_embed")
  string(FIND "${content}" ")${delim}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${INPUT} contains the raw-string delimiter )${delim}\"")
  endif()
  file(WRITE "${OUT}.tmp"
    "// Generated from ${INPUT} by cmake/EmbedText.cmake; do not edit.\n"
    "#include <string_view>\n\n"
    "namespace ${NAMESPACE} {\n"
    "extern const std::string_view ${SYMBOL};\n"
    "const std::string_view ${SYMBOL} = R\"${delim}(${content})${delim}\";\n"
    "}  // namespace ${NAMESPACE}\n")
  file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}.tmp")
  return()
endif()

# edge_embed_text(target SYMBOL namespace::kName INPUT file): compiles `file` into `target` as
# the std::string_view `kName`, regenerated whenever the file changes.
function(edge_embed_text target)
  cmake_parse_arguments(E "" "SYMBOL;INPUT" "" ${ARGN})
  string(REGEX MATCH "^(.*)::([A-Za-z_][A-Za-z0-9_]*)$" _ "${E_SYMBOL}")
  set(ns "${CMAKE_MATCH_1}")
  set(sym "${CMAKE_MATCH_2}")
  get_filename_component(input "${E_INPUT}" ABSOLUTE)
  get_filename_component(base "${input}" NAME)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${base}.cpp")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUT=${out} -DSYMBOL=${sym} -DNAMESPACE=${ns}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedText.cmake
    DEPENDS "${input}" ${PROJECT_SOURCE_DIR}/cmake/EmbedText.cmake
    COMMENT "Embedding ${base}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
