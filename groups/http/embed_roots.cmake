# Writes a C++ source that holds the PEM bundle INPUT as a byte array.
# Run as: cmake -DINPUT=... -DOUTPUT=... -P embed_roots.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "the root certificate bundle ${INPUT} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} at build time; do not edit.\n"
"#include \"ca_roots.hpp\"\n"
"namespace app::http {\n"
"namespace {\n"
"const unsigned char kRoots[] = {\n${bytes}};\n"
"}  // namespace\n"
"std::string_view carried_roots() { return {reinterpret_cast<const char*>(kRoots), sizeof kRoots}; }\n"
"}  // namespace app::http\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
