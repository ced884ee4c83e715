# The docs target: the public headers' reference, made by Doxygen (Debian's
# doxygen), which fails on any warning. Not part of the default build.
find_package(Doxygen)
find_package(Python3 COMPONENTS Interpreter)
if(NOT DOXYGEN_FOUND OR NOT Python3_Interpreter_FOUND)
  message(STATUS "No docs target: it needs doxygen and python3 (bash scripts/test.sh installs them)")
  return()
endif()
list(TRANSFORM FAT16_PUBLIC_HEADERS PREPEND "${PROJECT_SOURCE_DIR}/" OUTPUT_VARIABLE docs_headers)
list(APPEND docs_headers "${PROJECT_SOURCE_DIR}/docs/reference.md")
list(JOIN docs_headers " " FAT16_DOCS_INPUT)
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)
add_custom_target(docs
  COMMAND Doxygen::doxygen ${PROJECT_BINARY_DIR}/Doxyfile
  COMMENT "The public headers' reference, in ${PROJECT_BINARY_DIR}/docs/html"
  VERBATIM)
