# Writes INPUT's bytes into OUTPUT as the array config::kStartPage. The generated file
# includes the declaring header, so a start page whose length no longer matches the
# declared bound fails to compile instead of being read past its end.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}
  "// Generated from shell/index.html at build time.\n"
  "#include <cstddef>\n"
  "#include \"config/context.hpp\"\n"
  "namespace config {\n"
  "extern const unsigned char kStartPage[${size}] = {${bytes}};\n"
  "extern const std::size_t kStartPageSize = ${size};\n"
  "}  // namespace config\n")
