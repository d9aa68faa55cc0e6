#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "action_ops/gate.hpp"
#include "command/managed_state.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "core/nul.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "local_bg/bg_registry.hpp"
#include "perception/journal.hpp"
#include "platform/process.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo::local_bg {

namespace {

bool ended(const BgTask& t) { return !t.child || t.child->ended(); }

// Creates (or truncates) a log of ours: never through a link, readable by us alone.
UniqueFd create_log(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
}

std::string new_task_id() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("bg_{:016x}", static_cast<uint64_t>(ns < 0 ? 0 : ns));
}

BgTask start_bg_task(BgRegistry& reg, const perception::KillSwitch& kill, platform::Platform& p,
                     const std::string& command, const std::optional<std::string>& cwd,
                     const std::optional<std::string>& label) {
  require_no_nul("command", command);
  require_no_nul("cwd", cwd);
  std::string cmd = trim_bg_command(command);
  if (cmd.empty()) fail(kEmptyCommandText);
  // Quitting refuses it with its own text: the switch itself may be off.
  if (auto why = action_ops::kill_refusal(kill)) fail(std::move(*why));

  BgTask t;
  t.task_id = new_task_id();
  // A log folder that cannot be used safely is named with the reason.
  auto folder = bg_log_folder(*p.env);
  if (!folder) fail(core::format(kCreateStdoutLogText, folder.error()));
  const std::string& dir = *folder;
  t.stdout_path = dir + "/" + t.task_id + ".out.log";
  t.stderr_path = dir + "/" + t.task_id + ".err.log";
  UniqueFd out = create_log(t.stdout_path);
  if (!out) fail(core::format(kCreateStdoutLogText, platform::errno_text(errno)));
  UniqueFd err = create_log(t.stderr_path);
  if (!err) fail(core::format(kCreateStderrLogText, platform::errno_text(errno)));

  platform::SpawnSpec spec;
  spec.program = "sh";
  spec.args = {"-c", cmd};
  if (cwd && !cwd->empty()) spec.cwd = *cwd;
  auto started = p.runner->start_to_files(spec, out.get(), err.get());
  if (!started.pid) fail(core::format(kSpawnFailedText, started.error.value_or("")));
  t.child = started.child;

  t.pid = *started.pid;
  t.command = cmd;
  t.label = label.value_or("");
  t.cwd = cwd.value_or("");
  int64_t ms = p.clock->now_ms();
  t.started_at = "ts:" + std::to_string(ms < 0 ? 0 : ms / 1000);
  t.state = "running";
  MutexLock lk(reg.mu);
  reg.tasks[t.task_id] = t;
  return t;
}

BgTask copy_task(BgRegistry& reg, const std::string& id) {
  MutexLock lk(reg.mu);
  auto it = reg.tasks.find(id);
  if (it == reg.tasks.end()) fail(core::format(kTaskNotFoundText, id));
  return it->second;
}

OJson check_bg_task(BgRegistry& reg, const std::string& id, uint64_t n) {
  BgTask t = copy_task(reg, id);
  bool alive = !ended(t);
  std::string out_tail = tail_lines(t.stdout_path, n);
  std::string err_tail = tail_lines(t.stderr_path, n);
  if (!alive) {
    MutexLock lk(reg.mu);
    if (auto it = reg.tasks.find(id); it != reg.tasks.end()) it->second.state = "completed";
  }
  // The task's record with the output's last lines in place of its files.
  OJson o = bg_task_json(t);
  o.erase("stdout_path");
  o.erase("stderr_path");
  o["state"] = alive ? "running" : "completed";
  o["stdout_tail"] = out_tail;
  o["stderr_tail"] = err_tail;
  return o;
}

OJson cancel_bg_task(BgRegistry& reg, const std::string& id) {
  BgTask t = copy_task(reg, id);
  // The whole group: a pipeline or "a && b" leaves workers that outlive the shell. A shell that has
  // ended is not signalled itself (its pid may belong to another process by now), but what it left
  // running in its group is ("sleep 300 & echo started"), while the group has members.
  bool killed = t.child && (t.child->signal(SIGTERM, /*group=*/true) == 0 || t.child->signal_group_left(SIGTERM) == 0);
  if (killed) {
    MutexLock lk(reg.mu);
    if (auto it = reg.tasks.find(id); it != reg.tasks.end()) {
      it->second.state = "cancelled";
      it->second.exit_code = -15;
    }
  }
  OJson o = OJson::object();
  o["task_id"] = t.task_id;
  o["pid"] = t.pid;
  o["killed"] = killed;
  return o;
}

OJson list_bg_tasks(BgRegistry& reg) {
  MutexLock lk(reg.mu);
  std::vector<BgTask> copies;
  copies.reserve(reg.tasks.size());
  for (const auto& [id, t] : reg.tasks) copies.push_back(t);
  std::stable_sort(copies.begin(), copies.end(),
                   [](const BgTask& a, const BgTask& b) { return a.started_at < b.started_at; });
  OJson list = OJson::array();
  for (auto& t : copies) {
    if (t.state == "running" && ended(t)) t.state = "completed";
    list.push_back(bg_task_json(t));
  }
  return list;
}

}  // namespace

OJson bg_task_json(const BgTask& t) {
  OJson o = OJson::object();
  o["task_id"] = t.task_id;
  o["pid"] = t.pid;
  o["command"] = t.command;
  o["label"] = t.label;
  o["cwd"] = t.cwd;
  o["started_at"] = t.started_at;
  o["state"] = t.state;
  o["exit_code"] = t.exit_code ? OJson(*t.exit_code) : OJson(nullptr);
  o["stdout_path"] = t.stdout_path;
  o["stderr_path"] = t.stderr_path;
  return o;
}

std::string trim_bg_command(std::string_view command) {
  std::string_view s = text::trim(command);
  while (!s.empty() && s.back() == '&') s.remove_suffix(1);
  return std::string(text::trim(s));
}

Result<std::string> bg_log_folder(const Environment& env) {
  auto base = paths::private_temp_folder(env);
  if (!base) return base;
  return paths::ensure_private_folder(*base + "/" + kBgLogFolder, ::getuid());
}

std::string bg_log_dir(const Environment& env) { return bg_log_folder(env).value_or(""); }

std::string tail_lines(const std::string& path, uint64_t n) {
  if (n == 0) return "";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t from = size > kTailReadCap ? size - kTailReadCap : 0;
  std::string bytes(static_cast<size_t>(size - from), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t r = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(from + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  bytes.resize(got);
  std::string_view view(bytes);
  // Reading from the middle: the first line is the end of a longer one, cut at a character start.
  if (from > 0)
    while (!view.empty() && (static_cast<unsigned char>(view.front()) & 0xC0) == 0x80) view.remove_prefix(1);
  std::string text = text::lossy_utf8(view);
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  size_t keep = static_cast<size_t>(std::min<uint64_t>(n, lines.size()));
  std::string out;
  const size_t start = lines.size() - keep;
  // The first line read is cut (and lines before it were not read): say so when it is answered.
  if (from > 0 && start == 0) out = kTailCutMarker;
  for (size_t i = start; i < lines.size(); ++i) {
    if (i > start) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

void register_local_bg_commands(CommandTable& t) {
  t.sync("local_bg_start", [](ArgReader& a, CallContext& ctx) {
    std::string command = a.text("command");
    auto cwd = a.opt_text("cwd");
    auto label = a.opt_text("label");
    return bg_task_json(start_bg_task(ctx.state.get<BgRegistry>(), ctx.state.service<perception::KillSwitch>(),
                                      ctx.platform, command, cwd, label));
  });
  t.sync("local_bg_check", [](ArgReader& a, CallContext& ctx) {
    std::string id = a.text("taskId");
    uint64_t n = a.opt_u64("tailLines").value_or(kDefaultTailLines);
    return check_bg_task(ctx.state.get<BgRegistry>(), id, n);
  });
  t.control("local_bg_cancel", [](ArgReader& a, CallContext& ctx) {
    std::string id = a.text("taskId");
    (void)a.opt_text("signal");  // accepted and ignored: a cancel always sends SIGTERM
    return cancel_bg_task(ctx.state.get<BgRegistry>(), id);
  });
  t.sync("local_bg_list", [](ArgReader&, CallContext& ctx) { return list_bg_tasks(ctx.state.get<BgRegistry>()); });
}

}  // namespace velmo::local_bg
