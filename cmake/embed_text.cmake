# cmake -DIN=<file> -DOUT=<file.cpp> -DNAMESPACE=<ns> -DFUNCTION=<name> -P embed_text.cmake
# writes a source whose function returns the file's bytes as a string_view.
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT}.tmp "// Generated from ${IN}; do not edit.\n#include <string_view>\nnamespace ${NAMESPACE} {\nnamespace {\nconst char kText[] = {${bytes}0};\n}\nstd::string_view ${FUNCTION}() { return {kText, sizeof kText - 1}; }\n}\n")
file(RENAME ${OUT}.tmp ${OUT})
