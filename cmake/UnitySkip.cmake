# Sources that compile alone in the batched build (their file-scope names clash with a neighbour's),
# relative to the source folder.
set(VANTREL_UNITY_SKIP
  engines/supertonic/tests/install_test.cpp
  libs/platform/src/blake3_avx2.cpp
  libs/platform/src/blake3_avx512.cpp
)

foreach(f ${VANTREL_UNITY_SKIP})
  # A source's properties belong to the folder whose CMakeLists.txt made its target.
  get_filename_component(_dir ${CMAKE_SOURCE_DIR}/${f} DIRECTORY)
  while(NOT EXISTS ${_dir}/CMakeLists.txt)
    get_filename_component(_dir ${_dir} DIRECTORY)
  endwhile()
  set_source_files_properties(${CMAKE_SOURCE_DIR}/${f} DIRECTORY ${_dir} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endforeach()
