#include "proc_registry/proc_registry.hpp"

#include <signal.h>
#include <time.h>

#include <fmt/format.h>

#include <algorithm>

#include "action_ops/gate.hpp"
#include "command/managed_state.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "perception/journal.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo::proc_registry {

namespace {
constexpr const char* kRunning = "running";
constexpr const char* kExited = "exited";
}  // namespace

std::string iso_utc_seconds(int64_t secs) {
  time_t t = static_cast<time_t>(secs < 0 ? 0 : secs);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

OJson proc_record_json(const ProcRecord& r) {
  OJson o = OJson::object();
  o["pid"] = r.pid;
  o["command"] = r.command;
  o["started_at"] = r.started_at;
  o["status"] = r.status;
  o["exit_code"] = r.exit_code ? OJson(*r.exit_code) : OJson(nullptr);
  o["port_bindings"] = r.port_bindings;
  o["session_id"] = r.session_id;
  return o;
}

void register_process(ProcRegistry& reg, platform::Platform& p, uint32_t pid, std::string command,
                      std::vector<uint16_t> ports, std::string session_id) {
  ProcRecord r;
  r.pid = pid;
  r.command = std::move(command);
  int64_t ms = p.clock->now_ms();
  r.started_at = iso_utc_seconds(ms / 1000);
  r.status = kRunning;
  r.port_bindings = std::move(ports);
  r.session_id = std::move(session_id);
  r.start_time = p.proc_fs->start_time(pid);
  MutexLock lk(reg.mu);
  reg.entries[pid] = std::move(r);
}

void mark_exited(ProcRegistry& reg, uint32_t pid, int32_t exit_code) {
  MutexLock lk(reg.mu);
  auto it = reg.entries.find(pid);
  if (it == reg.entries.end()) return;
  it->second.status = kExited;
  it->second.exit_code = exit_code;
}

OJson list_processes_json(ProcRegistry& reg, bool include_finished) {
  MutexLock lk(reg.mu);
  std::vector<const ProcRecord*> rows;
  rows.reserve(reg.entries.size());
  for (const auto& [pid, r] : reg.entries)
    if (include_finished || r.status == kRunning) rows.push_back(&r);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ProcRecord* a, const ProcRecord* b) { return a->started_at < b->started_at; });
  OJson list = OJson::array();
  for (const auto* r : rows) list.push_back(proc_record_json(*r));
  OJson out = OJson::object();
  out["processes"] = std::move(list);
  return out;
}

OJson kill_registered(ProcRegistry& reg, const perception::KillSwitch& kill, platform::Platform& p, uint32_t pid,
                      const std::optional<std::string>& signal) {
  const std::string name = signal.value_or("SIGTERM");
  int sig = 0;
  if (name == "SIGTERM") sig = SIGTERM;
  else if (name == "SIGKILL") sig = SIGKILL;
  else fail(core::format(kUnsupportedSignalText, name));
  // Quitting refuses it with its own text: the switch itself may be off.
  if (auto why = action_ops::kill_refusal(kill)) fail(std::move(*why));

  OJson out = OJson::object();
  out["killed"] = false;
  out["pid"] = pid;
  if (pid <= 1 || pid > 2147483647u) {
    out["reason"] = core::format(kReservedPidReason, pid);
    return out;
  }
  std::optional<uint64_t> registered_start;
  {
    MutexLock lk(reg.mu);
    auto it = reg.entries.find(pid);
    if (it == reg.entries.end()) {
      out["reason"] = kNotOwnedReason;
      return out;
    }
    registered_start = it->second.start_time;
  }
  // Signal only the process that was registered: a pid whose start time changed (or could not be
  // read when it was registered) may now be anybody's.
  auto now_start = p.proc_fs->start_time(pid);
  bool killed = false;
  if (now_start) {
    if (!registered_start || *registered_start != *now_start) {
      out["reason"] = kPidReusedReason;
      return out;
    }
    killed = p.proc_fs->signal(pid, *registered_start, sig) == 0;
  }
  if (killed) {
    MutexLock lk(reg.mu);
    auto it = reg.entries.find(pid);
    if (it != reg.entries.end() && it->second.start_time == registered_start) {
      it->second.status = kExited;
      it->second.exit_code = -sig;
    }
  }
  out["killed"] = killed;
  out["signal_sent"] = name;
  return out;
}

void register_proc_registry_commands(CommandTable& t) {
  t.sync("proc_registry_register", [](ArgReader& a, CallContext& ctx) {
    uint32_t pid = a.u32("pid");
    std::string command = a.text("command");
    std::vector<uint16_t> ports = a.u16_list("portBindings");
    std::string session = a.text("sessionId");
    register_process(ctx.state.get<ProcRegistry>(), ctx.platform, pid, std::move(command), std::move(ports),
                     std::move(session));
    return OJson(nullptr);
  });
  t.sync("proc_registry_mark_exited", [](ArgReader& a, CallContext& ctx) {
    uint32_t pid = a.u32("pid");
    int32_t code = a.i32("exitCode");
    mark_exited(ctx.state.get<ProcRegistry>(), pid, code);
    return OJson(nullptr);
  });
  t.sync("local_plane_list_processes", [](ArgReader& a, CallContext& ctx) {
    bool all = a.opt_boolean("includeFinished").value_or(false);
    return list_processes_json(ctx.state.get<ProcRegistry>(), all);
  });
  t.sync("local_plane_kill_process", [](ArgReader& a, CallContext& ctx) {
    uint32_t pid = a.u32("pid");
    auto signal = a.opt_text("signal");
    return kill_registered(ctx.state.get<ProcRegistry>(), ctx.state.service<perception::KillSwitch>(), ctx.platform, pid,
                           signal);
  });
}

}  // namespace velmo::proc_registry
