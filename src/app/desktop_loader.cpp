#include "app/desktop_loader.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/format.hpp"

using namespace velmo::core;

// The module's bytes, linked into the program (generated/shell_module_bytes.cpp); absent (null)
// in a test program that links the shell itself.
extern "C" const char velmo_shell_module_begin[] __attribute__((weak));
extern "C" const char velmo_shell_module_end[] __attribute__((weak));

namespace velmo::app {

namespace {

constexpr const char* kNoMemoryFile = "cannot hold {} in memory: {}";
constexpr const char* kNotCarried = "this program carries no {}";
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
    return Result<const shell::DesktopModule*>::error(why ? std::string(why) : core::format(kLoadFailed, path));
  }
  auto entry = reinterpret_cast<shell::DesktopModuleEntry>(::dlsym(handle, shell::kDesktopModuleEntry));
  const shell::DesktopModule* module = entry ? entry() : nullptr;
  if (!module) return Result<const shell::DesktopModule*>::error(core::format(kNoEntry, path, shell::kDesktopModuleEntry));
  if (module->version != shell::kDesktopModuleVersion)
    return Result<const shell::DesktopModule*>::error(core::format(kWrongVersion, path, module->version, shell::kDesktopModuleVersion));
  if (!module->program_version || std::strcmp(module->program_version, VELMO_VERSION) != 0)
    return Result<const shell::DesktopModule*>::error(
        core::format(kWrongProgram, path, module->program_version ? module->program_version : "?", VELMO_VERSION));
  return module;
}

Result<const shell::DesktopModule*> load_desktop_module() {
  if (velmo_shell_module_begin == nullptr || velmo_shell_module_end == nullptr)
    return Result<const shell::DesktopModule*>::error(core::format(kNotCarried, shell::kDesktopModuleFile));
  // The loader takes a file: the bytes go into an anonymous memory file, loaded by its /proc name.
  const int fd = ::memfd_create(shell::kDesktopModuleFile, MFD_CLOEXEC);
  if (fd < 0) return Result<const shell::DesktopModule*>::error(core::format(kNoMemoryFile, shell::kDesktopModuleFile, std::strerror(errno)));
  const char* at = velmo_shell_module_begin;
  while (at < velmo_shell_module_end) {
    const ssize_t n = ::write(fd, at, static_cast<size_t>(velmo_shell_module_end - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      ::close(fd);
      return Result<const shell::DesktopModule*>::error(core::format(kNoMemoryFile, shell::kDesktopModuleFile, std::strerror(err)));
    }
    at += n;
  }
  auto loaded = load_desktop_module("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);  // a loaded module keeps its mapping
  return loaded;
}

}  // namespace velmo::app
