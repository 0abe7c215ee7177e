# Writes INPUT's bytes into OUTPUT as the array config::kStartPage.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}
  "// Generated from shell/index.html at build time.\n"
  "#include <cstddef>\n"
  "namespace config {\n"
  "extern const unsigned char kStartPage[${size}] = {${bytes}};\n"
  "extern const std::size_t kStartPageSize = ${size};\n"
  "}  // namespace config\n")
