#pragma once
// Project folders: the quick-open listing of a folder's files and the starter scaffolds.
#include <cstdint>
#include <string>
#include <vector>

#include "command/command_table.hpp"
#include "core/json.hpp"
#include "platform/process.hpp"

namespace velmo::project {

struct ProjectFileEntry {
  std::string path;  // relative to the root, "/" between parts
  uint64_t mtime_unix = 0;
  uint64_t size = 0;
};

inline constexpr uint32_t kMinListLimit = 50;
inline constexpr uint32_t kMaxListLimit = 4000;

// The files under `root`, newest first, at most `limit` (already clamped) of the first 4000 found.
std::vector<ProjectFileEntry> list_project_files_blocking(const std::string& root, uint32_t limit);

enum class Template { Empty, PythonFastapi, ViteReact, RustCli, Flutter, Custom };

struct ScaffoldArgs {
  std::string name;
  std::string path;
  Template tmpl = Template::Empty;
  bool git_init = false;
  std::string commit_msg;
  std::vector<std::string> stack_hints;
};
// Creates or fills in the project folder; answers its root. Throws CommandError with the step's text.
std::string create_project_folder_blocking(platform::ProcessRunner& runner, const ScaffoldArgs& args);

void register_project_commands(command::CommandTable& t);

}  // namespace velmo::project
