# Writes OUTPUT, a header holding the GLSL file SOURCE as a zero-terminated byte array NAME.
# A line #include "FILE" is replaced by FILE from INCLUDE_DIR (GLSL has no includes of its own),
# so functions the programs share are written once. With SCRAMBLE=1 the whole-line comments are dropped and every byte is stored complemented,
# so that the program file never holds the shader's text (the renderer restores it).
file(READ ${SOURCE} text)
string(REGEX MATCHALL "#include \"[^\"]+\"" directives "${text}")
foreach(directive ${directives})
  string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" included "${directive}")
  if(NOT EXISTS ${INCLUDE_DIR}/${included})
    message(FATAL_ERROR "${SOURCE}: ${INCLUDE_DIR}/${included} does not exist")
  endif()
  file(READ ${INCLUDE_DIR}/${included} body)
  string(REPLACE "${directive}" "${body}" text "${text}")
endforeach()
if(SCRAMBLE)
  string(REGEX REPLACE "(^|\n)[ \t]*//[^\n]*" "\\1" text "${text}")
  string(REGEX REPLACE "\n[ \t\n]*\n" "\n" text "${text}")
  string(STRIP "${text}" text)
endif()
string(HEX "${text}" hex)
if(SCRAMBLE)
  # Complement each hex digit: to upper-case stand-ins first, then to the complemented digit.
  set(digits 0 1 2 3 4 5 6 7 8 9 a b c d e f)
  set(stand_ins Z Y X W V U T S R Q P O N M L K)
  set(complements f e d c b a 9 8 7 6 5 4 3 2 1 0)
  foreach(i RANGE 15)
    list(GET digits ${i} d)
    list(GET stand_ins ${i} s)
    string(REPLACE "${d}" "${s}" hex "${hex}")
  endforeach()
  foreach(i RANGE 15)
    list(GET stand_ins ${i} s)
    list(GET complements ${i} c)
    string(REPLACE "${s}" "${c}" hex "${hex}")
  endforeach()
  set(type "unsigned char")
  set(byte_form "0x\\1,")
  if(hex MATCHES "^(..)*00")
    message(FATAL_ERROR "${SOURCE} holds a byte 0xFF, which would end the stored text")
  endif()
else()
  set(type "char")
  set(byte_form "'\\\\x\\1',")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "${byte_form}" bytes "${hex}")
get_filename_component(file_name ${SOURCE} NAME)
file(WRITE ${OUTPUT}.tmp "// Generated from render/shaders/${file_name} by embed_shader.cmake; do not edit.
#pragma once

inline constexpr ${type} ${NAME}[] = {
    ${bytes}0};
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
