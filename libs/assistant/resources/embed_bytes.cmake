# Writes the bytes of IN as a C array `kFaqCorpus` into OUT.
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\nconst unsigned char kFaqCorpus[] = {${bytes}};\n")
