# Writes OUTPUT, a C++ file defining Devd::Console::consoleAssets() over the files of ASSETS,
# a list of "URL_PATH=FILE" pairs. Run with cmake -P.
string(REPLACE "|" ";" ASSETS "${ASSETS}")
set(body "")
set(entries "")
set(index 0)
foreach(pair IN LISTS ASSETS)
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 url)
  list(GET parts 1 file)
  if(url MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(url MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(url MATCHES "\\.png$")
    set(type "image/png")
  else()
    set(type "text/html; charset=utf-8")
  endif()
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char asset${index}[] = {${bytes}};\n")
  string(APPEND entries "    {\"${url}\", \"${type}\", {reinterpret_cast<const char*>(asset${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from the console's files; do not edit.
#include \"devd/devd_console_assets.h\"

namespace Devd::Console {
namespace {
${body}
const Asset kAssets[] = {
${entries}};
}  // namespace

std::span<const Asset> consoleAssets() {
    return kAssets;
}

}  // namespace Devd::Console
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
