# cmake -DINPUT=<file> -DOUTPUT=<source> -DFUNCTION=<name> -P embed_file.cmake
# Writes a C++ source whose function tavrin::desktop::<name>() returns the file's bytes, so
# the page stays an ordinary HTML file in the tree and reaches the program unchanged.
file(READ "${INPUT}" hex HEX)
# The file's name only: an absolute path would make every checkout's copy differ.
get_filename_component(input_name "${INPUT}" NAME)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${input_name} by embed_file.cmake; edit that file instead.
#include <string_view>

namespace tavrin::desktop {
namespace {
constexpr unsigned char kBytes[${size}] = {
  ${bytes}
};
}  // namespace

std::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(kBytes), sizeof kBytes}; }

}  // namespace tavrin::desktop
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
