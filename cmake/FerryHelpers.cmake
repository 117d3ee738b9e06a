# Small helpers shared by the CMake files of the tree.

# ferry_platform_library(<name> SOURCES <src...> [LIBS <lib...>])
# A platform stand-in: one small shared library, its header in platform/include,
# installed beside the deliverables. Symbols marked PLATFORM_API are exported.
function(ferry_platform_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/platform/include>
    $<INSTALL_INTERFACE:include>)
  if(ARG_LIBS)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  endif()
  install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

# ferry_version_script(<target> <file.map>): only the names in the map are exported.
function(ferry_version_script target mapfile)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${mapfile}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${mapfile})
endfunction()

# ferry_add_gtest(<name> SOURCES <src...> [LIBS <lib...>] [TIMEOUT <s>] [LABELS <l...>])
# One test executable; every test in it is registered with CTest on its own,
# with a time-out, so a hang fails one test instead of the run. Test programs
# export their symbols so that a test may define a platform function itself
# (fault injection) and the libraries bind to it.
function(ferry_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} test_support GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  target_compile_definitions(${name} PRIVATE
    FERRY_BUILD_DIR="${CMAKE_BINARY_DIR}"
    FERRY_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  # Labels are set after discovery from the list of discovered tests: a list
  # of labels does not survive being passed through the discovery step.
  if(ARG_LABELS)
    set(_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${_script}
      "foreach(_t IN LISTS ${name}_TESTS)\n"
      "  set_tests_properties(\"\${_t}\" PROPERTIES LABELS \"${ARG_LABELS}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_script})
  endif()
endfunction()
