# Helpers shared by every package and test folder.

# Warnings as errors on our own code only; third-party targets never see these.
function(vellora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# vellora_package(<name> DEPS <targets...>)
# One library per package: every .cpp below src/<name>/ (platform back-ends
# are added by the platform folder itself). Headers are included as
# "<package>/<file>.h" from src/.
function(vellora_package name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(vellora_${name} STATIC ${ARG_SOURCES})
  target_include_directories(vellora_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vellora_${name} PUBLIC ${ARG_DEPS})
  vellora_warnings(vellora_${name})
endfunction()

# vellora_tests(<package> [LIBS <targets...>] [PRIVATE_NETWORK <names...>]
#               [PRIVATE_SHARED_MEMORY <names...>])
# Every <name>_test.cpp in the calling folder becomes the test program
# <package>_<name>_test, run by ctest with the label <package>. Tests find the
# source and build trees through VELLORA_SOURCE_DIR and VELLORA_BINARY_DIR.
# The tests named under PRIVATE_NETWORK bind the corrector's fixed port: they
# run in a network namespace of their own (tests/support/private_network),
# or, where none can be made, one at a time under the resource lock port_8091.
# The tests named under PRIVATE_SHARED_MEMORY leave the capture library stuck
# on purpose: they run with a shared-memory folder of their own
# (tests/support/private_shared_memory), and skip where none can be made.
function(vellora_tests package)
  cmake_parse_arguments(ARG "" "" "LIBS;PRIVATE_NETWORK;PRIVATE_SHARED_MEMORY" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    set(target ${package}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE vellora_${package} ${ARG_LIBS} vellora_test_support GTest::gmock_main)
    vellora_warnings(${target})
    if(name IN_LIST ARG_PRIVATE_NETWORK AND VELLORA_PRIVATE_NETWORK)
      add_test(NAME ${target} COMMAND ${VELLORA_PRIVATE_NETWORK} $<TARGET_FILE:${target}>)
    elseif(name IN_LIST ARG_PRIVATE_SHARED_MEMORY AND VELLORA_PRIVATE_SHARED_MEMORY)
      add_test(NAME ${target} COMMAND ${VELLORA_PRIVATE_SHARED_MEMORY} $<TARGET_FILE:${target}>)
    else()
      add_test(NAME ${target} COMMAND ${target})
    endif()
    set_tests_properties(${target} PROPERTIES LABELS ${package} TIMEOUT 600)
    if(name IN_LIST ARG_PRIVATE_NETWORK AND NOT VELLORA_PRIVATE_NETWORK)
      set_tests_properties(${target} PROPERTIES RESOURCE_LOCK port_8091)
    endif()
  endforeach()
endfunction()
