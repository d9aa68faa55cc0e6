# The back end as layered modules. Each folder is one CMake target that links only the modules
# beneath it (DEPS); the include check (cmake/check_layers.cmake) refuses an include of a folder
# that is not the module itself or one of its transitive DEPS, before anything compiles.
#
#   velmo_module(<folder> [DEPS <folder>...] [LIBS <target>...] [SOURCES <extra>...])
#
# <folder> is relative to the source root (src/perception, memory, config, ...); the module's name
# is the folder's last component.

set(VELMO_LAYER_TABLE "" CACHE INTERNAL "")
set(VELMO_MODULE_TARGETS "" CACHE INTERNAL "")

function(velmo_module folder)
  cmake_parse_arguments(M "" "" "DEPS;LIBS;SOURCES" ${ARGN})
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
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${dep_targets} ${M_LIBS})
  endif()
  # "folder=dep1,dep2" with the deps' own folders resolved at check time.
  string(REPLACE ";" "," deps_csv "${M_DEPS}")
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
  add_custom_target(velmo_check_layers DEPENDS ${stamp})
endfunction()
