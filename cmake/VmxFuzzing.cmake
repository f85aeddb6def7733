# Fuzzing build: every library is instrumented for libFuzzer's coverage feedback and built
# with the sanitizers; vmx_add_fuzzer links one target against libFuzzer's driver.
# Needs clang: GCC has no libFuzzer.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VMX_FUZZ needs clang as the C++ compiler (-DCMAKE_CXX_COMPILER=clang++); "
                      "use the fuzz preset")
endif()
if(NOT VMX_SANITIZE)
  message(FATAL_ERROR "VMX_FUZZ needs VMX_SANITIZE=ON: a fuzz run without the sanitizers "
                      "misses the faults it is for")
endif()
if(VMX_BUILD_PANEL OR VMX_BUILD_TESTS OR VMX_BUILD_BENCH)
  message(FATAL_ERROR "VMX_FUZZ builds the plain C++ libraries and the fuzz targets only: "
                      "set VMX_BUILD_PANEL, VMX_BUILD_TESTS and VMX_BUILD_BENCH to OFF")
endif()

add_compile_options(-fsanitize=fuzzer-no-link)

# vmx_add_fuzzer(<name> SOURCES <files...> LIBS <targets...>)
function(vmx_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
