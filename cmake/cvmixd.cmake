# A static library of every .cpp matched by the GLOBS patterns (main.cpp left out),
# linked PUBLIC to LINKS. A library whose code has not landed yet still exists as a target.
function(cvmixd_library_of name)
  cmake_parse_arguments(L "" "" "GLOBS;LINKS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${L_GLOBS})
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_LINKS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_LINKS})
  endif()
endfunction()

# One static library per subsystem folder: every .cpp in the folder.
function(cvmixd_library name dir)
  cvmixd_library_of(${name} GLOBS ${dir}/*.cpp LINKS ${ARGN})
endfunction()

# One test program per file in DIR/tests/*_test.cpp, linked to LIB. Files named in
# THREADED get the CTest label "threaded" (the ThreadSanitizer run takes those).
function(cvmixd_tests subsystem lib)
  if(NOT CVMIXD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "THREADED" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_helpers.cpp)
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    set(exe ${subsystem}_${base})
    add_executable(${exe} ${t} ${helpers})
    target_link_libraries(${exe} PRIVATE ${lib} GTest::gtest GTest::gtest_main Threads::Threads)
    target_compile_definitions(${exe} PRIVATE CVMIXD_BINARY_DIR="${PROJECT_BINARY_DIR}")
    string(REGEX REPLACE "_test$" "" short ${base})
    # One label each: gtest_discover_tests cannot pass a list through PROPERTIES.
    set(labels ${subsystem})
    if(short IN_LIST T_THREADED)
      set(labels threaded)
    endif()
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES
                         PROPERTIES LABELS "${labels}" TIMEOUT 120)
  endforeach()
endfunction()

# Every subsystem library that exists, top first: what fuzz targets and benchmarks link.
function(cvmixd_all_libraries out)
  set(libs "")
  foreach(t cvmixd_adminapi cvmixd_admin cvmixd_inputs cvmixd_broadcast cvmixd_engine)
    if(TARGET ${t})
      list(APPEND libs ${t})
    endif()
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()
