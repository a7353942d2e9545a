# Writes OUT, a C++ source that holds each file of FILES (paths below
# SOURCE_DIR/web, ";"-separated) as bytes, with an ETag from its SHA-256,
# for the service to answer from memory. Run by the build whenever a file changes.
set(entries "")
set(arrays "")
set(index 0)
foreach(name IN LISTS FILES)
  set(path ${SOURCE_DIR}/web/${name})
  file(READ ${path} hex HEX)
  file(SHA256 ${path} digest)
  string(SUBSTRING ${digest} 0 20 tag)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "constexpr char kFile${index}[] = {${bytes}};\n")
  if(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  else()
    message(FATAL_ERROR "no content type for ${name}")
  endif()
  string(APPEND entries
    "      WebFile{\"/${name}\", \"${type}\", std::string_view(kFile${index}, sizeof kFile${index}), \"\\\"${tag}\\\"\"},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from web/ by cmake/embed_web_files.cmake: do not edit.
#include \"http/web_files.h\"

namespace tessaly {
namespace {
${arrays}}  // namespace

const std::vector<WebFile>& webFiles() {
  static const std::vector<WebFile> files{
${entries}  };
  return files;
}

}  // namespace tessaly
")
# Rewritten only when it changed, so that an unchanged file rebuilds nothing.
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
