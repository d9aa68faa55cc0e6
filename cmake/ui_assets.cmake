# Builds ui/ with npm and packs the built interface into the embedded asset table.
# Produces VELMO_ASSET_SOURCES (generated sources) and VELMO_ASSET_DEPENDS (targets to build first).
#
# VELMO_BUILD_UI=ON:  npm ci (when node_modules is missing or the lock file changed), npm run build
#                     into ui/dist, then ui/scripts/pack-assets.mjs into the build tree.
# VELMO_BUILD_UI=OFF: packs an existing ui/dist when there is one (node needed), else an empty table.
#
# Several build trees may share one ui/ folder: npm and the build+pack step take ui/.build.lock.
set(VELMO_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(VELMO_GEN_DIR ${CMAKE_BINARY_DIR}/generated)
set(VELMO_ASSET_GEN_DIR ${VELMO_GEN_DIR}/ui-assets)
file(MAKE_DIRECTORY ${VELMO_ASSET_GEN_DIR})
set(VELMO_ASSET_SOURCES "")
set(VELMO_ASSET_DEPENDS "")

set(_velmo_pack ${VELMO_UI_DIR}/scripts/pack-assets.mjs)
set(_velmo_packed
  ${VELMO_ASSET_GEN_DIR}/assets.bin
  ${VELMO_ASSET_GEN_DIR}/assets_blob.S
  ${VELMO_ASSET_GEN_DIR}/assets_table.cpp
  ${VELMO_ASSET_GEN_DIR}/assets_index.json)

find_program(VELMO_NODE node)
find_program(VELMO_NPM npm)
find_program(VELMO_FLOCK flock)

set(_velmo_pack_mode "empty")
if(VELMO_BUILD_UI)
  if(NOT VELMO_NODE OR NOT VELMO_NPM OR NOT VELMO_FLOCK)
    message(FATAL_ERROR "VELMO_BUILD_UI needs node, npm and flock (or configure with -DVELMO_BUILD_UI=OFF)")
  endif()
  set(_velmo_pack_mode "build")
elseif(EXISTS ${VELMO_UI_DIR}/dist/index.html AND VELMO_NODE)
  set(_velmo_pack_mode "dist")
endif()

if(_velmo_pack_mode STREQUAL "build")
  set(_velmo_lock ${VELMO_UI_DIR}/.build.lock)
  # npm writes this file on every install: missing means no node_modules.
  set(_velmo_installed ${VELMO_UI_DIR}/node_modules/.package-lock.json)
  add_custom_command(OUTPUT ${_velmo_installed}
    COMMAND ${CMAKE_COMMAND} -E env ONNXRUNTIME_NODE_INSTALL_CUDA=skip
            ${VELMO_FLOCK} ${_velmo_lock} ${VELMO_NPM} ci --no-audit --no-fund
    COMMAND ${CMAKE_COMMAND} -E touch ${_velmo_installed}
    DEPENDS ${VELMO_UI_DIR}/package.json ${VELMO_UI_DIR}/package-lock.json
    WORKING_DIRECTORY ${VELMO_UI_DIR}
    COMMENT "Installing the interface's npm packages (npm ci)"
    VERBATIM)

  file(GLOB_RECURSE _velmo_ui_inputs CONFIGURE_DEPENDS
    ${VELMO_UI_DIR}/src/* ${VELMO_UI_DIR}/public/*)
  list(APPEND _velmo_ui_inputs
    ${VELMO_UI_DIR}/index.html ${VELMO_UI_DIR}/overlay.html
    ${VELMO_UI_DIR}/package.json ${VELMO_UI_DIR}/package-lock.json
    ${VELMO_UI_DIR}/vite.config.ts ${VELMO_UI_DIR}/tsconfig.json ${_velmo_pack})
  add_custom_command(OUTPUT ${_velmo_packed}
    COMMAND ${VELMO_FLOCK} ${_velmo_lock} sh -c
            "\"$1\" run build && \"$2\" \"$3\" dist \"$4\"" sh
            ${VELMO_NPM} ${VELMO_NODE} ${_velmo_pack} ${VELMO_ASSET_GEN_DIR}
    DEPENDS ${_velmo_installed} ${_velmo_ui_inputs}
    WORKING_DIRECTORY ${VELMO_UI_DIR}
    COMMENT "Building the interface (ui/) and packing its asset table"
    VERBATIM)
elseif(_velmo_pack_mode STREQUAL "dist")
  file(GLOB_RECURSE _velmo_dist_files CONFIGURE_DEPENDS ${VELMO_UI_DIR}/dist/*)
  add_custom_command(OUTPUT ${_velmo_packed}
    COMMAND ${VELMO_NODE} ${_velmo_pack} ${VELMO_UI_DIR}/dist ${VELMO_ASSET_GEN_DIR}
    DEPENDS ${_velmo_dist_files} ${_velmo_pack}
    COMMENT "Packing the asset table from ui/dist"
    VERBATIM)
endif()

if(_velmo_pack_mode STREQUAL "empty")
  set(_velmo_empty ${VELMO_ASSET_GEN_DIR}/assets_table_empty.cpp)
  set(_velmo_empty_text
"// Generated: an empty asset table (the interface was not built).
#include \"config/assets_table.hpp\"
namespace velmo::config::assets::gen {
const Entry* const kEntries = nullptr;
const size_t kCount = 0;
const unsigned char* const kBlob = nullptr;
const size_t kBlobSize = 0;
const std::string_view* const kScriptHashes = nullptr;
const size_t kScriptHashCount = 0;
}
")
  include(${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake)
  velmo_write_if_changed(${_velmo_empty} "${_velmo_empty_text}")
  set(VELMO_ASSET_SOURCES ${_velmo_empty})
else()
  set(VELMO_ASSET_SOURCES ${VELMO_ASSET_GEN_DIR}/assets_table.cpp ${VELMO_ASSET_GEN_DIR}/assets_blob.S)
  set_source_files_properties(${VELMO_ASSET_GEN_DIR}/assets_blob.S PROPERTIES
    OBJECT_DEPENDS ${VELMO_ASSET_GEN_DIR}/assets.bin)
  add_custom_target(velmo_ui_assets DEPENDS ${_velmo_packed})
  set(VELMO_ASSET_DEPENDS velmo_ui_assets)
endif()
message(STATUS "Embedded interface: ${_velmo_pack_mode}")
