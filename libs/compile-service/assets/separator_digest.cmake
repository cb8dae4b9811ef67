# Writes a header holding the digest of every separator picture, so the object that embeds them
# changes (and no compiler cache hands back an old one) whenever a picture does.
set(_text "")
foreach(f IN LISTS FILES)
  file(SHA256 "${f}" _sum)
  get_filename_component(_name "${f}" NAME)
  string(APPEND _text "// ${_name} ${_sum}\n")
endforeach()
file(WRITE "${OUT}.tmp" "#pragma once\n${_text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
