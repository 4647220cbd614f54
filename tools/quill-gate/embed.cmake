# cmake -DIN=<program> -DOUT=<source> -P embed.cmake
# Writes the program's bytes as a C++ array that image.cpp hands out.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
# Lines of 32 bytes keep the file readable for tools that show it.
string(REGEX REPLACE "((0x..,){32})" "\\1\n" body "${body}")
file(WRITE ${OUT}.tmp "// Generated from ${IN}; do not edit.\n#include <cstddef>\n#include <cstdint>\n\nnamespace tools::quill_gate::detail {\nextern const uint8_t ImageBytes[];\nextern const size_t ImageSize;\nalignas(16) const uint8_t ImageBytes[] = {\n${body}};\nconst size_t ImageSize = ${size};\n}  // namespace tools::quill_gate::detail\n")
file(RENAME ${OUT}.tmp ${OUT})
