# Libraries from Debian's packages (installed by scripts/setup).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
# Update packages: Minisign signatures (Ed25519, BLAKE2b) and the archive.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)

# The model generators (scripts/gen_*_model.py) need python3-numpy.
set(VELLORA_PYTHON /usr/bin/python3 CACHE FILEPATH "Debian's python3, which sees python3-numpy")

# Programs find the shared libraries built here (whisper.cpp's, in bin/)
# relative to where they lie, so the build tree works wherever it is moved.
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)

# Sources fetched by scripts/setup into third_party/ (pinned, SHA-256 checked).
set(VELLORA_THIRD_PARTY_DIR ${PROJECT_SOURCE_DIR}/third_party CACHE PATH
    "Where scripts/setup puts the fetched source archives")
# A sanitizer build leaves third-party code uninstrumented, so it can take
# what a normal build of this source has already made: whisper.cpp's
# libraries and the generated models (scripts/test does this for its
# ThreadSanitizer and AddressSanitizer builds).
set(VELLORA_THIRD_PARTY_FROM "" CACHE PATH
    "A normal build tree of this project whose third-party libraries and generated models are used instead of making them here")

# vellora_generated_model(<output> COMMAND <generator...> DEPENDS <inputs...> COMMENT <text>)
# A model generated at build time, or the same file of VELLORA_THIRD_PARTY_FROM.
function(vellora_generated_model output)
  cmake_parse_arguments(ARG "" "COMMENT" "COMMAND;DEPENDS" ${ARGN})
  if(VELLORA_THIRD_PARTY_FROM)
    file(RELATIVE_PATH name ${PROJECT_BINARY_DIR} ${output})
    set(made ${VELLORA_THIRD_PARTY_FROM}/${name})
    get_filename_component(folder ${output} DIRECTORY)
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
      COMMAND ${CMAKE_COMMAND} -E create_symlink ${made} ${output}
      DEPENDS ${made}
      COMMENT "Linking ${name} from ${VELLORA_THIRD_PARTY_FROM}"
      VERBATIM)
  else()
    add_custom_command(OUTPUT ${output} COMMAND ${ARG_COMMAND} DEPENDS ${ARG_DEPENDS} COMMENT "${ARG_COMMENT}" VERBATIM)
  endif()
endfunction()

file(GLOB _vellora_third_party_modules CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/third_party/*.cmake)
foreach(module IN LISTS _vellora_third_party_modules)
  include(${module})
endforeach()
