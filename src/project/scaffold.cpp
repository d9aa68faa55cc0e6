#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "git/git.hpp"
#include "platform/process.hpp"
#include "project/project.hpp"
#include "project/templates.hpp"

using namespace velmo::core;

namespace velmo::project {

namespace {

namespace fs = std::filesystem;
namespace tpl = templates;

constexpr const char* kCreateDirFailed = "create_dir_all({}) failed: {}";
constexpr const char* kCreateFileFailed = "create {}: {}";
constexpr const char* kWriteFileFailed = "write {}: {}";
// Checked patterns already, so a call that passes one makes no compile-time call of its own: clang
// 14 ends the temporaries of such a call's full expression too early.
constexpr Pattern<std::string> kCreateTestsFailed = "create tests/: {}";
constexpr Pattern<std::string> kCreateSrcFailed = "create src/: {}";
constexpr const char* kOpenGitignoreFailed = "open .gitignore: {}";
constexpr const char* kAppendGitignoreFailed = "append .gitignore: {}";
constexpr const char* kGitInitSpawnFailed = "git init failed (is git installed?): {}";
constexpr const char* kGitInitExited = "git init exited with status {}";
constexpr const char* kGitCommitExitedLine = "[create_project] git commit exited with status {}";
constexpr const char* kRootNotUtf8 = "path is not valid UTF-8";

// An empty root (an empty "path") leaves the files relative to the working folder.
std::string join(const std::string& root, std::string_view rel) {
  return root.empty() ? std::string(rel) : root + "/" + std::string(rel);
}

bool exists_following_links(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Writes all of `data`; false with errno set on failure.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void write_file_if_absent(const std::string& path, std::string_view content) {
  if (exists_following_links(path)) return;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0)
    fail(core::format(kCreateFileFailed, text::lossy_utf8(path), platform::errno_text(errno)));
  if (!write_all(fd.get(), content))
    fail(core::format(kWriteFileFailed, text::lossy_utf8(path), platform::errno_text(errno)));
}

void ensure_gitignore_line(const std::string& root, std::string_view block) {
  const std::string path = join(root, ".gitignore");
  std::string current;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) current.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) current.clear();
    if (!text::is_valid_utf8(current)) current.clear();
  }
  if (current.find(text::trim(block)) != std::string::npos) return;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (fd.get() < 0) fail(core::format(kOpenGitignoreFailed, platform::errno_text(errno)));
  std::string add = "\n" + std::string(block) + "\n";
  if (!write_all(fd.get(), add)) fail(core::format(kAppendGitignoreFailed, platform::errno_text(errno)));
}

void make_dirs(const std::string& path, Pattern<std::string> failure) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) fail(core::format(failure, ec.message()));
}

// A text inside a JSON string literal.
std::string json_escaped(const std::string& s) {
  std::string quoted = Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

// A text inside a TOML basic string: quotes, backslashes and control characters escaped.
std::string toml_escaped(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out += static_cast<char>(c);
    }
  }
  return out;
}

std::string crate_name(std::string name) {
  for (auto& c : name)
    if (c == '-' || c == '.') c = '_';
  return name;
}

std::string readme_text(const ScaffoldArgs& a) {
  std::string stack;
  if (!a.stack_hints.empty()) {
    std::string lines;
    for (size_t i = 0; i < a.stack_hints.size(); ++i) {
      if (i) lines += "\n";
      lines += std::string(tpl::kStackItem) + a.stack_hints[i];
    }
    stack = std::string(tpl::kStackHeading) + lines + "\n";
  }
  return std::string(tpl::kReadmeHead) + a.name + std::string(tpl::kReadmeBody) + stack + "\n";
}

void template_files(const std::string& root, const ScaffoldArgs& a) {
  switch (a.tmpl) {
    case Template::Empty:
    case Template::Custom:
      return;
    case Template::PythonFastapi:
      write_file_if_absent(join(root, "main.py"), tpl::kMainPy);
      write_file_if_absent(join(root, "requirements.txt"), tpl::kRequirementsTxt);
      write_file_if_absent(join(root, "pyproject.toml"),
                           std::string(tpl::kPyprojectBefore) + toml_escaped(a.name) + std::string(tpl::kPyprojectAfter));
      make_dirs(join(root, "tests"), kCreateTestsFailed);
      write_file_if_absent(join(root, "tests/test_main.py"), tpl::kTestMainPy);
      ensure_gitignore_line(root, tpl::kPythonBlock);
      return;
    case Template::ViteReact:
      write_file_if_absent(join(root, "package.json"), std::string(tpl::kPackageJsonBefore) + json_escaped(a.name) +
                                                           std::string(tpl::kPackageJsonAfter));
      write_file_if_absent(join(root, "index.html"), tpl::kIndexHtml);
      write_file_if_absent(join(root, "vite.config.ts"), tpl::kViteConfigTs);
      write_file_if_absent(join(root, "tsconfig.json"), tpl::kTsconfigJson);
      make_dirs(join(root, "src"), kCreateSrcFailed);
      write_file_if_absent(join(root, "src/main.tsx"), tpl::kMainTsx);
      write_file_if_absent(join(root, "src/App.tsx"), tpl::kAppTsx);
      ensure_gitignore_line(root, tpl::kNodeBlock);
      return;
    case Template::RustCli:
      write_file_if_absent(join(root, "Cargo.toml"), std::string(tpl::kCargoTomlBefore) +
                                                         toml_escaped(crate_name(a.name)) +
                                                         std::string(tpl::kCargoTomlAfter));
      make_dirs(join(root, "src"), kCreateSrcFailed);
      write_file_if_absent(join(root, "src/main.rs"), tpl::kMainRs);
      ensure_gitignore_line(root, tpl::kRustBlock);
      return;
    case Template::Flutter:
      write_file_if_absent(join(root, "FLUTTER_BOOTSTRAP.md"), tpl::kFlutterBootstrapMd);
      ensure_gitignore_line(root, tpl::kFlutterBlock);
      return;
  }
}

platform::RunResult run_git_step(platform::ProcessRunner& runner, const std::string& root,
                                 std::vector<std::string> args) {
  platform::SpawnSpec spec;
  spec.program = "git";
  spec.args = std::move(args);
  if (!root.empty()) spec.cwd = root;
  platform::RunLimits limits;
  limits.timeout_ms = std::numeric_limits<uint64_t>::max();
  return runner.run(spec, limits);
}

// A step quitting ended (or kept from starting) ends the sequence: the call says the program is
// quitting rather than answering a project whose history was cut short.
void fail_if_stopped(const platform::RunResult& r) {
  if (r.stopped) fail(core::kQuittingText);
}

void git_sequence(platform::ProcessRunner& runner, const std::string& root, const ScaffoldArgs& a) {
  auto init = run_git_step(runner, root, {"init", "-q"});
  fail_if_stopped(init);
  if (init.failure == platform::RunResult::Failure::Start)
    fail(core::format(kGitInitSpawnFailed, init.error));
  if (init.exit_code != 0) fail(core::format(kGitInitExited, git::exit_status_text(init)));
  fail_if_stopped(run_git_step(runner, root, {"symbolic-ref", "HEAD", "refs/heads/main"}));
  fail_if_stopped(run_git_step(runner, root, {"add", "."}));
  const std::string msg = a.commit_msg.empty() ? std::string(tpl::kDefaultCommitMessage) : a.commit_msg;
  auto commit = run_git_step(runner, root, {"commit", "-q", "-m", msg});
  fail_if_stopped(commit);
  if (commit.failure == platform::RunResult::Failure::Start) return;
  if (commit.exit_code != 0)
    stderr_line(core::format(kGitCommitExitedLine, git::exit_status_text(commit)));
}

}  // namespace

std::string create_project_folder_blocking(platform::ProcessRunner& runner, const ScaffoldArgs& a) {
  std::error_code ec;
  if (!a.path.empty()) fs::create_directories(a.path, ec);
  if (ec) fail(core::format(kCreateDirFailed, text::lossy_utf8(a.path), ec.message()));
  std::string root = a.path;
  if (!a.path.empty()) {
    auto canon = fs::canonical(a.path, ec);
    if (!ec) root = canon.string();
  }

  write_file_if_absent(join(root, "README.md"), readme_text(a));
  write_file_if_absent(join(root, ".gitignore"), tpl::kDefaultGitignore);
  template_files(root, a);
  if (a.git_init) git_sequence(runner, root, a);
  if (!text::is_valid_utf8(root)) fail(kRootNotUtf8);
  return root;
}

}  // namespace velmo::project
