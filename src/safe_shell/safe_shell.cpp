#include "safe_shell/safe_shell.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>

#include "command/managed_state.hpp"
#include "command/answer_from_blocking.hpp"
#include "command/answer_from_run.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "core/nul.hpp"
#include "core/text.hpp"
#include "perception/journal.hpp"
#include "platform/process.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo::safe_shell {

namespace {

constexpr const char* kCwdInvalid = "cwd does not exist or is not a directory: {}";
constexpr const char* kSpawnFailed = "spawn {}: {}";
constexpr const char* kWaitFailed = "wait {}: {}";
constexpr const char* kTimedOutNote = "\n[timed out after {} ms]";
// A lost keeper's run: what the script wrote, then why its end is not known.
constexpr const char* kLostNote = "\n[{}]";
constexpr const char* kPathMissing = "path does not exist: {}";
constexpr const char* kOpenFailed = "open: {}";
// The kill switch stops everything the assistant could do, scripts and opened paths included.
constexpr const char* kKilledText = "Orvu paused (kill switch) — un-pause in Permission Center to run commands or open paths";
// Opens a path with its default application.
constexpr const char* kOpener = "xdg-open";

struct ShellInfo {
  const char* exe;
  const char* flag;
};
ShellInfo shell_info(ShellProgram p) {
  switch (p) {
    case ShellProgram::Cmd: return {"cmd", "/c"};
    case ShellProgram::Sh: return {"sh", "-c"};
    case ShellProgram::Pwsh: return {"pwsh", "-c"};
  }
  return {"sh", "-c"};
}

void refuse_when_killed(CallContext& ctx) {
  const auto& kill = ctx.state.service<perception::KillSwitch>();
  if (kill.killed()) fail(kill.quitting() ? core::kQuittingText : kKilledText);
}

}  // namespace

RunArgs read_run_args(const Json& v) {
  RunArgs r;
  read_record(v, "RunArgs",
              {
                  {"program", Presence::Required,
                   [&](const Json& x) { r.program = static_cast<ShellProgram>(val::variant(x, {"cmd", "sh", "pwsh"})); }},
                  {"script", Presence::Required, [&](const Json& x) { r.script = val::text(x); }},
                  {"cwd", Presence::Optional, [&](const Json& x) { r.cwd = val::text(x); }},
                  {"timeout_ms", Presence::Optional, [&](const Json& x) { r.timeout_ms = val::u64(x); }},
              });
  return r;
}

SafeRun::SafeRun(const RunArgs& args, std::shared_ptr<platform::RunStop> stop, const perception::KillSwitch* kill)
    : kill_(kill), started_(std::chrono::steady_clock::now()) {
  const auto shell = shell_info(args.program);
  exe_ = shell.exe;
  limit_ms_ = args.timeout_ms ? std::min(*args.timeout_ms, kMaxTimeoutMs) : kDefaultTimeoutMs;
  if (args.cwd) {
    struct stat st;
    if (::stat(args.cwd->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail(core::format(kCwdInvalid, *args.cwd));
  }
  spec_.program = shell.exe;
  spec_.args = {shell.flag, args.script};
  spec_.cwd = args.cwd;
  // What the script leaves running carries this, so the kill switch and quitting find it.
  if (kill) {
    spec_.env[kill->action_env_name()] = kill->action_env_value();
    // And it runs beneath a keeper that holds all it starts, whatever that does to leave.
    spec_.hold_tag = kill->action_env_value();
  }
  limits_.timeout_ms = limit_ms_;
  limits_.poll_ms = 25;
  limits_.stdout_limit = kOutputCap;
  limits_.stderr_limit = kOutputCap;
  limits_.stop = std::move(stop);
}

RunOutcome SafeRun::finish(const platform::RunResult& r) const {
  if (r.failure == platform::RunResult::Failure::Start) fail(core::format(kSpawnFailed, exe_, r.error));
  // The keeper was lost: the answer holds what the script wrote, no exit code, and the keeper's
  // text saying that the script's result is unknown.
  const bool lost = r.failure == platform::RunResult::Failure::Unknown;
  if (r.failure != platform::RunResult::Failure::None && !lost) fail(core::format(kWaitFailed, exe_, r.error));
  if (r.stopped) fail(kill_ ? kill_->stopped_text() : platform::kStoppedByKillSwitchText);

  RunOutcome out;
  out.timed_out = r.timed_out;
  out.exit_code = (!r.timed_out && !lost && r.exit_code) ? *r.exit_code : -1;
  out.stdout_text = platform::captured_text(r.out, r.out_clipped, kOutputCap, text::kTruncatedMarker);
  out.stderr_text = platform::captured_text(r.err, r.err_clipped, kOutputCap, text::kTruncatedMarker);
  if (r.timed_out) out.stderr_text += core::format(kTimedOutNote, limit_ms_);
  if (lost) out.stderr_text += core::format(kLostNote, r.error);
  out.duration_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count());
  return out;
}

RunOutcome run_safe_command_blocking(platform::ProcessRunner& runner, const RunArgs& args,
                                     std::shared_ptr<platform::RunStop> stop, const perception::KillSwitch* kill) {
  SafeRun run(args, std::move(stop), kill);
  return run.finish(runner.run(run.spec(), run.limits()));
}

OJson to_json(const RunOutcome& r) {
  OJson o = OJson::object();
  o["exit_code"] = r.exit_code;
  o["stdout"] = r.stdout_text;
  o["stderr"] = r.stderr_text;
  o["duration_ms"] = r.duration_ms;
  o["timed_out"] = r.timed_out;
  return o;
}

void register_safe_shell_commands(CommandTable& t) {
  t.async_later("run_safe_command", [](ArgReader& a, CallContext& ctx, Responder& answer) {
    RunArgs args = a.req("args", read_run_args);
    require_no_nul("script", args.script);
    require_no_nul("cwd", args.cwd);
    // Taken before the switch is read: a switch turned on after that reading stops the script.
    auto& kill = ctx.state.service<perception::KillSwitch>();
    auto stop = std::make_shared<platform::RunStop>(kill.stop_token());
    refuse_when_killed(ctx);
    // The script runs holding no thread; its checks before and its answer after take one.
    answer_from_run(
        answer, "run_safe_command", ctx.platform.runner,
        [args, stop, &kill] { return std::make_unique<SafeRun>(args, stop, &kill); },
        [](const SafeRun& run, const platform::RunResult& r) { return to_json(run.finish(r)); });
  });

  t.async_later("open_path_in_os", [](ArgReader& a, CallContext& ctx, Responder& answer) {
    auto path = a.text("path");
    require_no_nul("path", path);
    refuse_when_killed(ctx);
    answer_from_blocking(
        answer, "open_path_in_os",
        [path, runner = ctx.platform.runner] {
          struct stat st;
          if (::stat(path.c_str(), &st) != 0) fail(core::format(kPathMissing, path));
          // Not waited for: the opener may run the application itself until the user closes it.
          // Its exit status would not be reported anyway.
          platform::SpawnSpec spec;
          spec.program = kOpener;
          spec.args = {path};
          auto started = runner->start(spec);
          if (!started.pid) fail(core::format(kOpenFailed, started.error.value_or("")));
        },
        [] { return OJson(nullptr); });
  });
}

}  // namespace velmo::safe_shell
