# Turns every <code>.json in INPUT_DIR into one C++ source that holds the
# documents byte for byte, with the lookup function
#   std::string_view vellora::i18n::detail::compiled_document(std::string_view code)
# Run as: cmake -DINPUT_DIR=... -DOUTPUT=... -P embed.cmake
file(GLOB documents ${INPUT_DIR}/*.json)
list(SORT documents)
set(arrays "")
set(branches "")
foreach(document IN LISTS documents)
  get_filename_component(code ${document} NAME_WE)
  if(NOT code MATCHES "^[a-z][a-z]$")
    message(FATAL_ERROR "locale file name is not a two-letter code: ${document}")
  endif()
  file(READ ${document} bytes HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){24})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "constexpr char k_${code}[] = {\n    ${bytes}};\n")
  string(APPEND branches "  if (code == \"${code}\") return {k_${code}, sizeof k_${code}};\n")
endforeach()
file(WRITE ${OUTPUT}
  "// Generated from src/shell/locales/*.json by embed.cmake; do not edit.\n"
  "#include <string_view>\n\n"
  "namespace vellora::i18n::detail {\nnamespace {\n\n${arrays}\n}  // namespace\n\n"
  "std::string_view compiled_document(std::string_view code) {\n${branches}  return {};\n}\n\n"
  "}  // namespace vellora::i18n::detail\n")
