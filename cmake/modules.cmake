# The back end as layered modules. Each folder is one CMake target that links only the modules
# beneath it (DEPS); the include check (cmake/check_layers.cmake) refuses an include of a folder
# that is not the module itself or one of its transitive DEPS, before anything compiles.
#
#   velmo_module(<folder> [DEPS <folder>...] [HEADERS_OF <folder>...] [LIBS <target>...] [SOURCES <extra>...]
#                [PCH <header>...])
#
# HEADERS_OF names modules whose headers the module may include without linking them: the desktop
# shell, which the program loads at run time (src/app reads its loading interface only).
#
# Every module compiles with one shared precompiled header (velmo_pch below: the JSON library, fmt
# and the standard headers nearly every file reads); a module with heavy headers of its own (GTK,
# WebKit) names them with PCH and gets a precompiled header of its own instead.
#
# <folder> is relative to the source root (src/perception, src/memory, ...); the module's name
# is the folder's last component.

set(VELMO_LAYER_TABLE "" CACHE INTERNAL "")

option(VELMO_PCH "Precompile the headers every file reads" ON)
# Each module and the unit tests compile a few files at a time as one unit: the headers every file
# reads (the JSON library, fmt, GoogleTest) are read, and their templates made, once per unit rather
# than once per file, which takes a build about half the processor time. File-local names must
# therefore differ between the files of one module.
option(VELMO_UNITY "Compile a few files of a module at a time as one unit" ON)
# GCC takes a file of a unit for a header and warns when its classes use its own file-local types.
if(VELMO_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VELMO_WARNINGS -Wno-subobject-linkage)
endif()
# Only library headers: a header of the tree in here would rebuild everything when it changes.
set(VELMO_PCH_HEADERS
  <nlohmann/json.hpp> <fmt/format.h>
  <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <set> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>)

# The holder of the shared precompiled header. Its compile options must be the ones of the modules
# that reuse it (same warnings, same libraries as core, which every module links), or the compiler
# refuses the header (-Winvalid-pch, an error under -Werror).
function(velmo_pch_target libs)
  if(NOT VELMO_PCH)
    return()
  endif()
  set(anchor ${CMAKE_BINARY_DIR}/generated/pch_anchor.cpp)
  file(WRITE ${anchor} "// Holds the shared precompiled header.\n")
  add_library(velmo_pch STATIC ${anchor})
  target_compile_options(velmo_pch PRIVATE ${VELMO_WARNINGS})
  target_include_directories(velmo_pch PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}
    ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(velmo_pch PRIVATE ${libs})
  target_precompile_headers(velmo_pch PRIVATE ${VELMO_PCH_HEADERS})
endfunction()

# Gives `target` the shared precompiled header, or one of its own with `extra` headers added.
function(velmo_use_pch target)
  if(NOT VELMO_PCH)
    return()
  endif()
  if(ARGN)
    target_precompile_headers(${target} PRIVATE ${VELMO_PCH_HEADERS} ${ARGN})
  else()
    target_precompile_headers(${target} REUSE_FROM velmo_pch)
  endif()
endfunction()
set(VELMO_MODULE_TARGETS "" CACHE INTERNAL "")

function(velmo_module folder)
  cmake_parse_arguments(M "" "" "DEPS;HEADERS_OF;LIBS;SOURCES;PCH" ${ARGN})
  get_filename_component(name ${folder} NAME)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/src/app/main\\.cpp$")
  list(APPEND srcs ${M_SOURCES})
  set(target velmo_${name})
  set(dep_targets "")
  foreach(d ${M_DEPS})
    list(APPEND dep_targets velmo_${d})
  endforeach()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_compile_options(${target} PRIVATE ${VELMO_WARNINGS})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}
      ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} PUBLIC ${dep_targets} ${M_LIBS})
    add_dependencies(${target} velmo_check_layers)
    velmo_use_pch(${target} ${M_PCH})
    set_target_properties(${target} PROPERTIES UNITY_BUILD ${VELMO_UNITY})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${dep_targets} ${M_LIBS})
  endif()
  # "folder=dep1,dep2" with the deps' own folders resolved at check time.
  set(layer_deps ${M_DEPS} ${M_HEADERS_OF})
  string(REPLACE ";" "," deps_csv "${layer_deps}")
  set(VELMO_LAYER_TABLE "${VELMO_LAYER_TABLE};${name}:${folder}:${deps_csv}" CACHE INTERNAL "")
  set(VELMO_MODULE_TARGETS "${VELMO_MODULE_TARGETS};${target}" CACHE INTERNAL "")
endfunction()

# Writes the table and adds the check that every module build waits for.
function(velmo_layer_check)
  set(table_file ${CMAKE_BINARY_DIR}/generated/layers.txt)
  string(REPLACE ";" "\n" table "${VELMO_LAYER_TABLE}")
  file(WRITE ${table_file} "${table}\n")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.hpp
    ${CMAKE_SOURCE_DIR}/memory/*.cpp ${CMAKE_SOURCE_DIR}/memory/*.hpp
    ${CMAKE_SOURCE_DIR}/auth/*.cpp ${CMAKE_SOURCE_DIR}/auth/*.hpp
    ${CMAKE_SOURCE_DIR}/config/*.cpp ${CMAKE_SOURCE_DIR}/config/*.hpp)
  set(stamp ${CMAKE_BINARY_DIR}/generated/layers.ok)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DTABLE=${table_file} -DSTAMP=${stamp}
            -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
    DEPENDS ${sources} ${table_file} ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
    COMMENT "Checking that includes only point down the module layers"
    VERBATIM)
  set(texts_stamp ${CMAKE_BINARY_DIR}/generated/error_texts.ok)
  add_custom_command(OUTPUT ${texts_stamp}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DSTAMP=${texts_stamp}
            -P ${CMAKE_SOURCE_DIR}/cmake/check_error_texts.cmake
    DEPENDS ${sources} ${CMAKE_SOURCE_DIR}/cmake/check_error_texts.cmake
    COMMENT "Checking that error texts are named constants, not literals where they are raised"
    VERBATIM)
  add_custom_target(velmo_check_layers DEPENDS ${stamp} ${texts_stamp})
endfunction()
