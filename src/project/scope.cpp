#include "project/scope.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>

#include "command/app_handle.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "core/nul.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"

using namespace velmo::core;

namespace velmo::project {

namespace {

constexpr const char* kCanonicalizeFailed = "canonicalize({}): {}";
constexpr const char* kNotADirectory = "not a directory: {}";
constexpr const char* kSystemRoot = "refusing to scope to system root: {}";

// Compared with the lower-cased canonical path, whole text: a folder below one is allowed.
constexpr std::string_view kSystemRoots[] = {
    "/",        "c:",        "c:\\",      "/etc",           "/usr",
    "/bin",     "/sys",      "/dev",      "/sbin",          "/proc",
    "/boot",    "/usr/bin",  "/usr/sbin", "c:\\windows",    "c:\\programdata",
    "c:\\program files",     "c:\\program files (x86)",
};

}  // namespace

std::string checked_workspace_folder(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved)
    fail(core::format(kCanonicalizeFailed, text::lossy_utf8(path), platform::errno_text(errno)));
  const std::string canonical(resolved.get());
  struct stat st;
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    fail(core::format(kNotADirectory, text::lossy_utf8(canonical)));
  const std::string shown = text::lossy_utf8(canonical);
  const std::string lowered = text::lower(shown);
  for (auto root : kSystemRoots)
    if (lowered == root) fail(core::format(kSystemRoot, shown));
  return canonical;
}

void register_scope_commands(command::CommandTable& t) {
  // Works on the runtime thread itself: a few metadata reads, then the shell's own scope.
  t.async("allow_workspace_scope", [](ArgReader& a, command::CallContext& ctx) {
    auto path = a.text("path");
    require_no_nul("path", path);
    const std::string canonical = checked_workspace_folder(path);
    ctx.app.allow_fs_directory(canonical);
    return OJson(text::lossy_utf8(canonical));
  });
}

}  // namespace velmo::project
