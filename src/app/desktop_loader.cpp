#include "app/desktop_loader.hpp"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/format.hpp"

namespace velmo::app {

namespace {

constexpr const char* kNoProgramPath = "cannot find the program's own folder: {}";
// The loader's own reason names the file; this is for when it gives none.
constexpr const char* kLoadFailed = "cannot load {}";
constexpr const char* kNoEntry = "{} has no entry point {}";
constexpr const char* kWrongVersion = "{} is version {} of the module interface, this program needs {}";
constexpr const char* kWrongProgram = "{} was built for velmo-agent {}, this is {}";

}  // namespace

Result<const shell::DesktopModule*> load_desktop_module(const std::string& path) {
  // Every symbol bound now: a module that does not fit this program fails here, with the
  // loader's reason, rather than at some later call.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = ::dlerror();
    return Result<const shell::DesktopModule*>::error(why ? std::string(why) : velmo::format(kLoadFailed, path));
  }
  auto entry = reinterpret_cast<shell::DesktopModuleEntry>(::dlsym(handle, shell::kDesktopModuleEntry));
  const shell::DesktopModule* module = entry ? entry() : nullptr;
  if (!module) return Result<const shell::DesktopModule*>::error(velmo::format(kNoEntry, path, shell::kDesktopModuleEntry));
  if (module->version != shell::kDesktopModuleVersion)
    return Result<const shell::DesktopModule*>::error(velmo::format(kWrongVersion, path, module->version, shell::kDesktopModuleVersion));
  if (!module->program_version || std::strcmp(module->program_version, VELMO_VERSION) != 0)
    return Result<const shell::DesktopModule*>::error(
        velmo::format(kWrongProgram, path, module->program_version ? module->program_version : "?", VELMO_VERSION));
  return module;
}

Result<const shell::DesktopModule*> load_desktop_module() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Result<const shell::DesktopModule*>::error(velmo::format(kNoProgramPath, ec.message()));
  return load_desktop_module((self.parent_path() / shell::kDesktopModuleFile).string());
}

}  // namespace velmo::app
