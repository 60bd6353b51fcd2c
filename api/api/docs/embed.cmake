# Writes the C++ source that carries the documentation pages: each page's
# bytes as a character array, and the table of pages in the order given.
#   cmake -DPAGES=index,publishing,... -DDIR=<folder of the .md files> -DOUT=<file> -P embed.cmake
# Bytes, not a raw string literal, so that no text a page holds can end the
# literal early.
string(REPLACE "," ";" names "${PAGES}")
set(text "// Made from api/api/docs/pages/*.md when they change: edit those.\n")
string(APPEND text "#include \"api/docs/docs.hpp\"\n\nnamespace api::docs {\nnamespace {\n\n")
set(rows "")
foreach(name IN LISTS names)
  file(READ "${DIR}/${name}.md" hex HEX)
  if(hex STREQUAL "")
    message(FATAL_ERROR "the page ${name}.md is empty")
  endif()
  string(MAKE_C_IDENTIFIER "${name}" id)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND text "constexpr char docs_page_${id}[] = {\n    ${bytes}};\n\n")
  string(APPEND rows "    {\"${name}\", {docs_page_${id}, sizeof docs_page_${id}}},\n")
endforeach()
string(APPEND text "constexpr Page docs_page_table[] = {\n${rows}};\n\n}  // namespace\n\n")
string(APPEND text "const std::span<const Page> PAGES{docs_page_table};\n\n}  // namespace api::docs\n")
# Rewritten only when it changes, so that a touched page that reads the
# same rebuilds nothing.
file(WRITE "${OUT}.new" "${text}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
