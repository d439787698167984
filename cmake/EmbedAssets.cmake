# vellora_embed_assets(<target> DIR <folder> NAME <name>)
# Compresses every file below <folder> (names starting with "." left out) with
# Brotli into an asset table compiled into <target>:
#   #include "assets/<name>.h"   ->   vellora::assets::<name>()
# Keys are the paths below <folder> with a leading "/". Adding, changing or
# removing a file rebuilds the table.
function(vellora_embed_assets target)
  cmake_parse_arguments(ARG "" "DIR;NAME" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${ARG_DIR}/*)
  list(FILTER files EXCLUDE REGEX "/\\.[^/]*$")
  list(SORT files)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/generated/assets)
  add_custom_command(
    OUTPUT ${out_dir}/${ARG_NAME}.cpp ${out_dir}/${ARG_NAME}.h
    COMMAND vellora_embed_assets_tool ${out_dir} ${ARG_NAME} ${ARG_DIR} ${files}
    DEPENDS vellora_embed_assets_tool ${files}
    COMMENT "Compressing the files of ${ARG_DIR}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_dir}/${ARG_NAME}.cpp)
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/generated)
endfunction()
