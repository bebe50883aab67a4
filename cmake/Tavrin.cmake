# Helpers shared by every folder of the tree.

# What ThreadSanitizer builds run their tests with. The system Qt and the
# media libraries are not built with ThreadSanitizer: what they allocate and
# free on their own threads (Qt's image conversions on its thread pool) is
# ordered by locks the checker cannot see, so the checker looks only at what
# our own code does. Tests fork children that write as another program
# would, and a writer of media starts its flush thread there.
set(TAV_TSAN_OPTIONS "suppressions=${CMAKE_SOURCE_DIR}/scripts/tsan.supp:ignore_noninstrumented_modules=1:die_after_fork=0")

# tav_library(<name> [QT <components>...] [LIBS <libs>...])
# A static library from every .cpp/.c of the calling folder, except files
# named *_gui.cpp, which go to <name>_gui (linked with Qt Widgets) when present.
function(tav_library name)
  cmake_parse_arguments(A "" "" "LIBS;GUI_LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c
       ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*/*.c)
  file(GLOB gui CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_gui.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*/*_gui.cpp)
  if(gui)
    list(REMOVE_ITEM srcs ${gui})
  endif()
  file(GLOB hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*/*.h)
  add_library(${name} STATIC ${srcs} ${hdrs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
  if(gui)
    add_library(${name}_gui STATIC ${gui})
    target_link_libraries(${name}_gui PUBLIC ${name} Qt6::Widgets ${A_GUI_LIBS})
  endif()
endfunction()

# tav_plugin(<name> SOURCES ... [LIBS ...]): a plug-in module bin/libraries/kpx.<name>.so
function(tav_plugin name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(kpx_${name} MODULE ${A_SOURCES})
  set_target_properties(kpx_${name} PROPERTIES PREFIX "" OUTPUT_NAME "kpx.${name}"
    LIBRARY_OUTPUT_DIRECTORY ${TAV_PLUGIN_DIR} C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden)
  target_link_libraries(kpx_${name} PRIVATE tavsdk ${A_LIBS})
endfunction()

# tav_tests(<label> [LIBS ...]): one GoogleTest program from every *_test.cpp of
# the calling folder, discovered by CTest and labelled by folder.
function(tav_tests label)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(target test_${label})
  string(REPLACE "/" "_" target ${target})
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE tavtest ${A_LIBS})
  # Listing the tests may take long on a loaded machine under the sanitizers.
  # Races inside the uninstrumented system libraries are suppressed in the
  # ThreadSanitizer build; other builds never read the option.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_FILTER "-Loaded*"
    PROPERTIES LABELS ${label} ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
               ENVIRONMENT_MODIFICATION "TSAN_OPTIONS=set:${TAV_TSAN_OPTIONS}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  # Suites named Loaded* run beside a busy process per processor (BusyLoad):
  # they have the label "load" instead and run alone, so that neither they
  # nor the other tests are slowed by each other's load. (One label only: a
  # list would be split among the properties.)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_FILTER "Loaded*"
    TEST_LIST ${target}_LOADED
    PROPERTIES LABELS load RUN_SERIAL TRUE ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
               ENVIRONMENT_MODIFICATION "TSAN_OPTIONS=set:${TAV_TSAN_OPTIONS}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()
