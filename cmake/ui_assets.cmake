# Builds ui/ with npm and packs ui/dist into the embedded asset table.
# Produces VELMO_ASSET_SOURCES (generated sources) and VELMO_ASSET_DEPENDS (targets to build first).
set(VELMO_GEN_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${VELMO_GEN_DIR})
set(VELMO_ASSET_SOURCES ${VELMO_GEN_DIR}/assets_table.cpp)
set(VELMO_ASSET_DEPENDS "")
if(NOT EXISTS ${VELMO_GEN_DIR}/assets_table.cpp)
  file(WRITE ${VELMO_GEN_DIR}/assets_table.cpp
"// Generated: an empty asset table (the interface was not built).
#include \"config/assets_table.hpp\"
namespace velmo::assets::gen {
const Asset* const kEntries = nullptr;
const size_t kCount = 0;
const std::string_view* const kScriptHashes = nullptr;
const size_t kScriptHashCount = 0;
}
")
endif()
