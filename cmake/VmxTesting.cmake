# vmx_add_test(<name> LABEL <label> SOURCES <files...> LIBS <targets...> [ENVIRONMENT <VAR=value...>])
# Builds one GoogleTest program and registers each of its cases with CTest under the label.
include(GoogleTest)

function(vmx_add_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  vmx_folder_headers(${name} tests)
  set(properties LABELS ${ARG_LABEL})
  if(ARG_ENVIRONMENT)
    # Test discovery keeps only the first entry of a list-valued ENVIRONMENT property, so the
    # variables are set by running the program (to list and to run its cases) through env.
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND};-E;env;${ARG_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()
