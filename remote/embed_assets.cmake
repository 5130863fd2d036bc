# Writes OUTPUT, a C++ source that holds the files PREVIEW and PAGE as byte arrays.
function(byte_array file name out)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  set(${out} "constexpr char ${name}[${size}] = {\n    ${bytes}\n};\n" PARENT_SCOPE)
endfunction()

byte_array(${PREVIEW} PREVIEW_BYTES preview)
byte_array(${PAGE} PAGE_BYTES page)
file(WRITE ${OUTPUT}.tmp "// Generated from remote/assets by remote/embed_assets.cmake; do not edit.
#include \"remote/assets.h\"

namespace {
${preview}
${page}
}  // namespace

std::span<const char> previewImage() { return PREVIEW_BYTES; }
std::string_view remotePageHtml() { return std::string_view(PAGE_BYTES, sizeof PAGE_BYTES); }
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
