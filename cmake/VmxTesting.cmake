# vmx_add_test(<name> LABEL <label> SOURCES <files...> LIBS <targets...>)
# Builds one GoogleTest program and registers each of its cases with CTest under the label.
include(GoogleTest)

function(vmx_add_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  vmx_folder_headers(${name} tests)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 60
    # A disabled case is run by a test of its own (on the screen it needs), never listed here.
    TEST_FILTER "-*DISABLED_*"
    PROPERTIES LABELS ${ARG_LABEL})
endfunction()
