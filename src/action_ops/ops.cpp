#include "action_ops/ops.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <vector>

#include "action_ops/gate.hpp"
#include "action_ops/text_forms.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "core/nul.hpp"
#include "core/status.hpp"
#include "core/text.hpp"
#include "perception/journal.hpp"
#include "platform/opener.hpp"
#include "platform/service_manager.hpp"

using namespace velmo::core;

namespace velmo::action_ops {

namespace fs = std::filesystem;
using perception::ActionRecord;

namespace {

class Stopwatch {
 public:
  uint64_t ms() const {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start_)
                                     .count());
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};


void throw_if_refused(const GateResult& g) {
  if (!g.passed) fail(g.refusal);
}

bool can_stat(const std::string& path) {
  if (has_nul(path)) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

ActionRecord base_row(std::string category, std::string verb, std::string risk) {
  ActionRecord r;
  r.category = std::move(category);
  r.verb = std::move(verb);
  r.risk = std::move(risk);
  r.approved = true;
  return r;
}

// Passes the gate of `category` for `gate_targets` (throwing its refusal) and starts the row of a
// write to `target` with the scope that allowed it.
ActionRecord gated_row(store::Store& store, const perception::KillSwitch& kill, const std::string& category, std::string verb,
                       const std::vector<std::string>& gate_targets, std::string target, std::string_view token) {
  GateResult g = action_gate(store, kill, category, gate_targets, token);
  throw_if_refused(g);
  ActionRecord row = base_row(category, std::move(verb), "WRITE");
  row.target = shown_name(target);
  row.scope_grant = g.scope;
  return row;
}

// ---- files -------------------------------------------------------------------------------------

// Writes all of `data` to `fd`; answers 0 or an errno value.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// The length of the file at `path` in bytes, read through, or nullopt when it cannot be read.
std::optional<uint64_t> readable_length(const std::string& path) {
  // Not waiting for a writer when the path is a pipe.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  uint64_t total = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      total += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    if (n < 0) return std::nullopt;
    return total;
  }
}

// The whole content of the regular file at `path`, or nullopt when it cannot be read.
std::optional<std::string> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    if (n < 0) return std::nullopt;
    return out;
  }
}

// Writes all of `data` at `offset` of `fd`; answers 0 or an errno value.
int pwrite_all(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return 0;
}

// Replaces the content of `target` where it is: the same file, with its links, owner and mode.
// The old content is read first; a failed write puts it back (when it could be read). Answers 0 or
// an errno value.
int write_in_place(const fs::path& target, std::string_view content) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const std::optional<std::string> previous = read_whole(target);
  // The new content goes over the old before the file is cut to its length: a failure part way
  // leaves the old length, which the restore below fills again.
  int err = pwrite_all(fd, content, 0);
  if (!err && ::ftruncate(fd, static_cast<off_t>(content.size())) != 0) err = errno;
  if (!err && ::fsync(fd) != 0) err = errno;
  if (err && previous) {
    if (pwrite_all(fd, *previous, 0) == 0) (void)!::ftruncate(fd, static_cast<off_t>(previous->size()));
  }
  if (::close(fd) != 0 && !err) err = errno;
  return err;
}

// The temporary file beside `target` that a replacement is written to: created empty, private,
// or -1 with the reason in `err`.
int open_temporary(const fs::path& target, std::string& tmp, int& err) {
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp = (target.parent_path() / fmt::format(".{}.velmo-{:08x}", target.filename().string(), rd())).string();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      err = errno;
      return -1;
    }
  }
  err = EEXIST;
  return -1;
}

// Replaces the content of an existing file. A file with one link goes through a temporary file
// beside it and a rename, so a failed write leaves the old content whole; where the rename would
// change what the file is (more than one link, an owner or group this process cannot give the new
// file, a folder it may not write, a name too long for the temporary suffix), the file is written
// in place after its old content has been read for the restore. A symbolic link keeps pointing at
// the replaced file. Answers 0 or an errno value.
int replace_file(const std::string& path, std::string_view content) {
  if (has_nul(path)) return EINVAL;
  std::error_code ec;
  fs::path target = path;
  struct stat lst;
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    target = fs::canonical(path, ec);
    if (ec) return ec.value();
  }
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (S_ISREG(st.st_mode) && st.st_nlink != 1) return write_in_place(target, content);

  std::string tmp;
  int err = 0;
  int fd = open_temporary(target, tmp, err);
  if (fd < 0) {
    // No room for a file beside it: the folder is not writable, or the name is too long.
    if (S_ISREG(st.st_mode) && (err == EACCES || err == EPERM || err == ENAMETOOLONG))
      return write_in_place(target, content);
    return err;
  }
  // The new file must be the old one's: owner and group first (a change of owner clears the
  // set-id bits), then the mode.
  struct stat made;
  if (::fstat(fd, &made) != 0 ||
      ((made.st_uid != st.st_uid || made.st_gid != st.st_gid) && ::fchown(fd, st.st_uid, st.st_gid) != 0)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return S_ISREG(st.st_mode) ? write_in_place(target, content) : EPERM;
  }
  err = write_all(fd, content);
  if (!err && ::fchmod(fd, st.st_mode & 07777) != 0) err = errno;
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err) ::unlink(tmp.c_str());
  return err;
}

int create_file(const std::string& path, std::string_view content, bool append) {
  if (has_nul(path)) return EINVAL;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_EXCL);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return errno;
  int err = write_all(fd, content);
  if (::close(fd) != 0 && !err) err = errno;
  return err;
}

}  // namespace

// ---- launching and command lines ------------------------------------------------------------------

std::string command_text(std::string_view program, const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) joined += ' ';
    joined += args[i];
  }
  return fmt::format("{} {}", program, joined);
}

std::optional<std::string_view> deny_match(std::string_view cmd) {
  std::string lowered = text::lower(cmd);
  for (auto p : kDenyPatterns)
    if (lowered.find(p) != std::string::npos) return p;
  return std::nullopt;
}

OJson open_app(store::Store& store, const perception::KillSwitch& kill, platform::ProcessRunner& runner, const OpenAppArgs& a) {
  Stopwatch sw;
  require_no_nul("path", a.path);
  require_no_nul("args", a.args);
  require_no_nul("cwd", a.cwd);
  ActionRecord row = gated_row(store, kill, "open_app", "spawn", {a.path}, a.path, a.token);
  OJson out = OJson::object();
  if (!can_stat(a.path)) {
    std::string err = core::format(kPathNotFoundText, a.path);
    const uint64_t ms = sw.ms();
    row.error = err;
    row.duration_ms = static_cast<int64_t>(ms);
    perception::journal_insert_action(store, row);
    out["ok"] = false;
    out["pid"] = nullptr;
    out["error"] = err;
    out["duration_ms"] = ms;
    return out;
  }
  const std::vector<std::string> args = a.args.value_or(std::vector<std::string>{});
  platform::SpawnSpec spec;
  spec.program = a.path;
  spec.args = args;
  spec.cwd = a.cwd;
  spec.search_path = false;
  platform::Started s = runner.start(spec);
  row.command = shown_command(a.path, args);
  row.rollback = kOpenAppRollback;
  if (s.pid) {
    row.exit_code = 0;
  } else {
    row.error = s.error;
  }
  uint64_t ms = sw.ms();
  row.duration_ms = static_cast<int64_t>(ms);
  perception::journal_insert_action(store, row);
  out["ok"] = s.pid.has_value();
  out["pid"] = s.pid ? OJson(*s.pid) : OJson(nullptr);
  out["error"] = s.error ? OJson(*s.error) : OJson(nullptr);
  out["duration_ms"] = ms;
  return out;
}

OJson run_command(store::Store& store, const perception::KillSwitch& kill, platform::ProcessRunner& runner, const RunCommandArgs& a,
                  std::shared_ptr<platform::RunStop> stop) {
  Stopwatch sw;
  // Before the deny list: it must judge the same text that would be run.
  require_no_nul("program", a.program);
  require_no_nul("args", a.args);
  require_no_nul("cwd", a.cwd);
  const std::string cmd = command_text(a.program, a.args);
  ActionRecord row = base_row("run_command", "shell", "WRITE");
  // The row shows each argument apart and every hidden character, as the approval card did.
  row.command = shown_command(a.program, a.args);
  if (auto hit = deny_match(cmd)) {
    std::string err = core::format(kBannedText, *hit);
    row.approved = false;
    row.error = err;
    row.duration_ms = static_cast<int64_t>(sw.ms());
    perception::journal_insert_action(store, row);
    fail(err);
  }
  GateResult g = action_gate(store, kill, "run_command", std::optional<std::string>(), a.token);
  throw_if_refused(g);
  row.scope_grant = g.scope;

  platform::SpawnSpec spec;
  spec.program = a.program;
  spec.args = a.args;
  spec.cwd = a.cwd;
  platform::RunLimits limits;
  limits.timeout_ms = a.timeout_ms.value_or(kDefaultRunTimeoutMs);
  limits.stdout_limit = kRunStdoutLimit;
  limits.stderr_limit = kRunStderrLimit;
  limits.stop = std::move(stop);
  platform::RunResult r = runner.run(spec, limits);

  using F = platform::RunResult::Failure;
  if (r.stopped && r.failure == F::None) {
    // Ended by the kill switch (or kept from starting by it): the row says so, and the call fails
    // rather than handing back a half-run result as if the program had finished.
    row.exit_code = r.exit_code;
    row.error = std::string(platform::kStoppedByKillSwitchText);
    row.duration_ms = static_cast<int64_t>(sw.ms());
    perception::journal_insert_action(store, row);
    fail(platform::kStoppedByKillSwitchText);
  }
  if (r.failure == F::Collect) fail(r.error);
  OJson out = OJson::object();
  if (r.failure == F::Start || r.failure == F::Status) {
    uint64_t ms = sw.ms();
    row.error = r.error;
    row.duration_ms = static_cast<int64_t>(ms);
    perception::journal_insert_action(store, row);
    out["ok"] = false;
    out["exit_code"] = nullptr;
    out["stdout"] = "";
    out["stderr"] = "";
    out["duration_ms"] = ms;
    out["timed_out"] = false;
    out["error"] = r.error;
    return out;
  }
  std::string so = platform::captured_text(r.out, r.out_clipped, kRunStdoutLimit, text::kTruncatedMarker);
  std::string se = platform::captured_text(r.err, r.err_clipped, kRunStderrLimit, text::kTruncatedMarker);
  bool ok = !r.timed_out && r.exit_code && *r.exit_code == 0;
  uint64_t ms = sw.ms();
  row.exit_code = r.exit_code;
  if (r.timed_out) row.error = std::string(kTimeoutText);
  row.duration_ms = static_cast<int64_t>(ms);
  perception::journal_insert_action(store, row);
  out["ok"] = ok;
  out["exit_code"] = r.exit_code ? OJson(*r.exit_code) : OJson(nullptr);
  out["stdout"] = so;
  out["stderr"] = se;
  out["duration_ms"] = ms;
  out["timed_out"] = r.timed_out;
  out["error"] = r.timed_out ? OJson(kTimeoutText) : OJson(nullptr);
  return out;
}

// ---- files ----------------------------------------------------------------------------------------

namespace {

OJson file_result(bool ok, const std::optional<std::string>& error, uint64_t ms,
                  const std::optional<std::string>& rollback) {
  OJson out = OJson::object();
  out["ok"] = ok;
  out["error"] = error ? OJson(*error) : OJson(nullptr);
  out["duration_ms"] = ms;
  out["rollback"] = rollback ? OJson(*rollback) : OJson(nullptr);
  return out;
}

OJson finish_file_op(store::Store& store, ActionRecord& row, const Stopwatch& sw, bool ok,
                     const std::optional<std::string>& error,
                     const std::optional<std::string>& rollback) {
  uint64_t ms = sw.ms();
  if (ok) row.exit_code = 0;
  row.error = error;
  row.rollback = rollback;
  row.duration_ms = static_cast<int64_t>(ms);
  perception::journal_insert_action(store, row);
  return file_result(ok, error, ms, rollback);
}

// Creates `folder` with its missing ancestors (a failure ends the creation silently); answers the
// folders it made, outermost first.
std::vector<fs::path> create_missing_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  struct stat st;
  for (fs::path p = folder; !p.empty() && ::stat(p.c_str(), &st) != 0 && errno == ENOENT; p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  std::vector<fs::path> made;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0) break;
    made.push_back(*it);
  }
  return made;
}

}  // namespace

OJson file_move(store::Store& store, const perception::KillSwitch& kill, const FileMoveArgs& a) {
  Stopwatch sw;
  require_no_nul("from", a.from);
  require_no_nul("to", a.to);
  // Both ends: a grant for one folder must not let a rename overwrite a file outside it.
  ActionRecord row = gated_row(store, kill, "file_ops", "move", {a.from, a.to}, a.from, a.token);
  if (!can_stat(a.from))
    return finish_file_op(store, row, sw, false, core::format(kSourceMissingText, a.from), std::nullopt);
  fs::path to(a.to);
  std::vector<fs::path> made;
  if (to.has_parent_path()) made = create_missing_folders(to.parent_path());
  row.command = core::format(kMoveCommand, shown_name(a.from), shown_name(a.to));
  if (::rename(a.from.c_str(), a.to.c_str()) != 0) {
    const int err = errno;
    // The folders made for it are removed again, innermost first (only while they are empty).
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
    return finish_file_op(store, row, sw, false, platform::errno_text(err), std::nullopt);
  }
  return finish_file_op(store, row, sw, true, std::nullopt, core::format(kMoveRollback, a.to, a.from));
}

namespace {

// The path as the gate judged it: "." and ".." resolved by text and no trailing separator. The
// system would resolve "link/" and "link/." through the link to the folder it points to; this way
// they name the link itself.
fs::path lexical_target(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) p = path;
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

OJson file_delete(store::Store& store, const perception::KillSwitch& kill, const FileDeleteArgs& a) {
  Stopwatch sw;
  require_no_nul("path", a.path);
  ActionRecord row = gated_row(store, kill, "file_ops", "delete", {a.path}, a.path, a.token);
  // Whether anything is there is asked of the path as given, as the system resolves it: "x/.."
  // names nothing when x is a file or missing, "f/" nothing when f is a file.
  struct stat st;
  if (::stat(a.path.c_str(), &st) != 0)
    return finish_file_op(store, row, sw, false, core::format(kPathMissingText, a.path), std::nullopt);
  // What is removed is the path the gate admitted. It must be what the system found: a ".." after a
  // link to a folder leads the system to the parent of the link's target, elsewhere than the text.
  const fs::path target = lexical_target(a.path);
  struct stat tst;
  if (::stat(target.c_str(), &tst) != 0 || !same_file(st, tst))
    return finish_file_op(store, row, sw, false, core::format(kDeleteThroughLinkText, a.path), std::nullopt);
  struct stat lst;
  bool is_link = ::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  int err = 0;
  if (S_ISDIR(st.st_mode) && !is_link) {
    std::error_code ec;
    fs::remove_all(target, ec);  // never follows links inside the tree
    if (ec) err = ec.value() ? ec.value() : EIO;
  } else if (::unlink(target.c_str()) != 0) {
    err = errno;
  }
  if (err) return finish_file_op(store, row, sw, false, platform::errno_text(err), std::nullopt);
  return finish_file_op(store, row, sw, true, std::nullopt, std::string(kDeleteRollback));
}

OJson file_write(store::Store& store, const perception::KillSwitch& kill, const FileWriteArgs& a) {
  Stopwatch sw;
  require_no_nul("path", a.path);
  ActionRecord row = gated_row(store, kill, "file_ops", a.append ? "append" : "write", {a.path}, a.path, a.token);
  fs::path p(a.path);
  if (p.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
  }
  const bool existed = can_stat(a.path);
  std::optional<uint64_t> previous;
  int err = 0;
  if (a.append) {
    err = create_file(a.path, a.content, /*append=*/true);
  } else if (existed) {
    previous = readable_length(a.path);
    err = replace_file(a.path, a.content);
  } else {
    err = create_file(a.path, a.content, /*append=*/false);
  }
  if (err) return finish_file_op(store, row, sw, false, platform::errno_text(err), std::nullopt);
  std::optional<std::string> rollback;
  if (!existed)
    rollback = core::format(kNewFileRollback, a.path);
  else if (!a.append && previous)
    rollback = core::format(kReplacedRollback, *previous);
  return finish_file_op(store, row, sw, true, std::nullopt, rollback);
}

// ---- processes ------------------------------------------------------------------------------------

bool is_protected_process_name(std::string_view name) {
  constexpr std::string_view kExe = ".exe";
  while (name.size() >= kExe.size() && name.substr(name.size() - kExe.size()) == kExe)
    name.remove_suffix(kExe.size());
  for (auto p : kProtectedProcessNames)
    if (name == p) return true;
  return false;
}

OJson kill_process(store::Store& store, const perception::KillSwitch& kill, platform::ProcessLister& processes, const KillProcessArgs& a) {
  Stopwatch sw;
  const std::string pid_text = std::to_string(a.pid);
  ActionRecord row = gated_row(store, kill, "kill_process", "kill", {pid_text}, pid_text, a.token);

  const std::vector<platform::ProcessEntry> procs = processes.list();
  const platform::ProcessEntry* found = nullptr;
  for (const auto& p : procs)
    if (p.pid == a.pid) found = &p;

  OJson out = OJson::object();
  // Only pids of the listing are ever signalled: no 0, no -1 after a cast, nothing above pid_max.
  if (!found || a.pid == 0 || a.pid > 2147483647u) {
    std::string err = core::format(kPidNotFoundText, a.pid);
    row.error = err;
    row.rollback = std::string(kKillRollback);
    uint64_t ms = sw.ms();
    row.duration_ms = static_cast<int64_t>(ms);
    perception::journal_insert_action(store, row);
    out["ok"] = false;
    out["killed_name"] = nullptr;
    out["error"] = err;
    out["duration_ms"] = ms;
    return out;
  }
  const std::string name = text::lower(text::lossy_utf8(found->name));
  // The init process of this namespace is critical whatever it is called.
  if (is_protected_process_name(name) || a.pid == 1) {
    std::string err = core::format(kBlockedText, name);
    row.approved = false;
    row.error = err;
    row.duration_ms = static_cast<int64_t>(sw.ms());
    perception::journal_insert_action(store, row);
    fail(err);
  }
  bool sent = ::kill(static_cast<pid_t>(a.pid), SIGKILL) == 0;
  uint64_t ms = sw.ms();
  row.command = name;
  if (sent)
    row.exit_code = 0;
  else
    row.error = std::string(kKillFailedText);
  row.rollback = std::string(kKillRollback);
  row.duration_ms = static_cast<int64_t>(ms);
  perception::journal_insert_action(store, row);
  out["ok"] = sent;
  out["killed_name"] = name;
  out["error"] = sent ? OJson(nullptr) : OJson(kKillFailedText);
  out["duration_ms"] = ms;
  return out;
}

// ---- services -------------------------------------------------------------------------------------

namespace {

bool valid_service_name(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '@' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

OJson service_control(store::Store& store, const perception::KillSwitch& kill, platform::ServiceManager& services,
                      const ServiceControlArgs& a) {
  Stopwatch sw;
  require_no_nul("name", a.name);
  GateResult g = action_gate(store, kill, "service_control", std::optional<std::string>(a.name), a.token);
  throw_if_refused(g);
  const char* reverse = nullptr;
  if (a.verb == "start")
    reverse = "stop";
  else if (a.verb == "stop")
    reverse = "start";
  else if (a.verb == "restart")
    reverse = "stop";
  else
    fail(core::format(kUnknownVerbText, a.verb));
  // The name ends up in a command line the user may paste into a shell.
  if (!valid_service_name(a.name)) fail(core::format(kBadServiceNameText, a.name));

  const std::string copy = platform::service_command_line(a.verb, a.name);
  // The permission words are looked for in all of standard error, not only in the part answered.
  platform::RunResult r = services.status(a.name, kServiceStdoutLimit, kServiceStderrHeld);

  bool ok = false, needs_elevation = true;
  std::optional<int> exit_code;
  std::string so, se;
  std::optional<std::string> error;
  if (r.failure == platform::RunResult::Failure::None) {
    so = platform::captured_text(r.out, r.out_clipped, kServiceStdoutLimit, text::kTruncatedMarker);
    ok = !r.timed_out && r.exit_code && *r.exit_code == 0;
    exit_code = r.exit_code;
    if (ok) {
      needs_elevation = false;
    } else {
      std::string low = text::lower(text::lossy_utf8(r.err));
      needs_elevation = low.find("access is denied") != std::string::npos ||
                        low.find("permission denied") != std::string::npos ||
                        r.err.find("5:") != std::string::npos;
    }
    se = platform::captured_text(r.err, r.err_clipped, kServiceStderrLimit, text::kTruncatedMarker);
  } else {
    error = r.error;
  }
  uint64_t ms = sw.ms();
  ActionRecord row = base_row("service_control", a.verb, "ADMIN");
  row.target = shown_name(a.name);
  row.command = copy;
  row.scope_grant = g.scope;
  row.exit_code = exit_code;
  if (error)
    row.error = error;
  else if (!se.empty())
    row.error = se;
  row.rollback = core::format(kServiceRollback, reverse, a.name);
  row.duration_ms = static_cast<int64_t>(ms);
  perception::journal_insert_action(store, row);

  OJson out = OJson::object();
  out["ok"] = ok;
  out["needs_elevation"] = needs_elevation;
  out["exit_code"] = exit_code ? OJson(*exit_code) : OJson(nullptr);
  out["stdout"] = so;
  out["stderr"] = se;
  out["copy_command"] = copy;
  out["duration_ms"] = ms;
  out["error"] = error ? OJson(*error) : OJson(nullptr);
  return out;
}

// ---- reveal ---------------------------------------------------------------------------------------

void reveal_in_folder(store::Store& store, platform::Opener& opener, const std::string& path) {
  require_no_nul("path", path);
  if (!can_stat(path)) fail(core::format(kPathMissingText, path));
  if (Status shown = opener.reveal(path); !shown) fail(shown.error());
  ActionRecord row = base_row("reveal", "reveal", "READ");
  row.target = shown_name(path);
  row.exit_code = 0;
  perception::journal_insert_action(store, row);
}

}  // namespace velmo::action_ops
