// One kept run: starting it beneath its keeper, then its steps (start, time limit, stop, drain,
// answer) as the run loop takes them.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/format.hpp"
#include "core/runtime.hpp"
#include "platform/process_kept.hpp"

using namespace velmo::core;

namespace velmo::platform::detail {

namespace {

// A program started in the keeper's role is that keeper and nothing else: the role is taken before
// main() and before anything else of the program starts.
__attribute__((constructor(101))) void take_keeper_role(int argc, char** argv, char**) {
  if (argc >= 2 && argv && argv[1] && std::strcmp(argv[1], keeper::kRoleArg) == 0)
    ::_exit(keeper::keeper_main(argc - 1, argv + 1));
}

// Once kept commands run, since a kept run takes a handful of descriptors while it runs (its
// output, its keeper's channel and pidfd, its command's pidfd), the program takes as many
// descriptors as the system grants it, so that hundreds of commands can run at once under a
// desktop's default soft limit. Its children get the limit it was started with back.
void prepare_for_kept_runs_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
  });
}

// A value no other run shares: this process and a count.
std::string fresh_mark() {
  static std::atomic<unsigned long long> made{0};
  return std::string(kRunMarkName) + "=" + std::to_string(::getpid()) + "-" + std::to_string(made.fetch_add(1) + 1);
}

}  // namespace

void KeptLoop::take_stop(KeptRun& r) {
  if (r.stop_taken || r.answered()) return;
  r.stop_taken = true;
  // What the keeper said before the stop, and what the command's pidfd says now, come first.
  read_reports(r);
  if (r.command.fd && fd_readable(r.command.fd.get())) r.command_ended = true;
  const bool end_seen = r.status.has_value() || r.command_ended;
  if (!r.command.pid && !r.start_error && !end_seen) {
    // Nothing reported started yet, though the command may have run to its end already: the
    // keeper, asked to end, reports the start and then which came first (settle_stop).
    r.stop_deferred = true;
    return;
  }
  r.res.stopped = stop_ends_run(end_seen, r.killed_by_limit);
}

void KeptLoop::settle_stop(KeptRun& r, bool ended_first) {
  if (!r.stop_deferred || r.answered()) return;
  r.stop_deferred = false;
  r.res.stopped = stop_ends_run(ended_first, r.killed_by_limit);
}

void KeptLoop::step(KeptRun& r, Steady::time_point now) {
  using P = KeptRun::Phase;
  if (!r.keeper_gone && now >= r.end_deadline) force_end(r, now);
  if (r.forcing && now >= r.next_round) force_end(r, now);
  if (!r.answered() && r.stop_asked()) take_stop(r);
  switch (r.phase) {
    case P::Starting:
      if (r.command.pid) {
        r.res.pid = static_cast<uint32_t>(r.command.pid);
        r.phase = P::Running;
        // The time limit is the command's: it counts from its start, not from the keeper's,
        // which has a bound of its own (a loaded machine may take long to load the keeper).
        r.time_limit = saturating_deadline(now, r.limits.timeout_ms);
        break;
      }
      if (r.start_error) {
        r.res.failure = RunResult::Failure::Start;
        r.res.error = errno_text(*r.start_error);
        answer(r);
      } else if (r.stop_taken) {
        // Nothing reported started yet: the keeper ends what it holds as for a running command.
        // One that goes, or is ended past its grace, without reporting a start ran nothing the
        // answer could name: the stop ended the run.
        if (!r.stop_acted) {
          r.stop_acted = true;
          ask_keeper_to_end(r, SIGTERM, false, now);
        }
        if (r.keeper_gone || r.report_closed || r.forcing) {
          if (!r.keeper_gone && !r.forcing) force_end(r, now);
          settle_stop(r, false);
          r.phase = P::Ending;
        }
      } else if (r.keeper_gone || r.report_closed) {
        lose(r, kKeeperGoneWhy, now);
      } else if (now >= r.start_deadline) {
        force_end(r, now);
        r.res.failure = RunResult::Failure::Unknown;
        r.res.error = core::format(kKeeperSilentText, keeper_name(), r.limits.keeper_start_ms);
        answer(r);
      }
      return;
    case P::Running:
      if (r.status) {
        r.phase = P::Draining;
        r.drain_until = saturating_deadline(now, r.limits.drain_ms);
        r.report_deadline = Steady::time_point::max();
        break;
      }
      if (r.stop_taken && !r.killed_by_limit) {
        // The keeper ends what the run holds. A command the stop ended answers the stop at once
        // the keeper is done; one that had ended by itself still waits for its keeper's report.
        if (!r.stop_acted) {
          r.stop_acted = true;
          ask_keeper_to_end(r, SIGTERM, false, now);
        }
        // Left to the keeper (a stop before its start was reported): one that goes, or is ended
        // past its grace, without saying its command had ended first leaves the stop's answer.
        if (r.stop_deferred && (r.keeper_gone || r.report_closed || r.forcing)) settle_stop(r, false);
        if (r.res.stopped) {
          r.phase = P::Ending;
          break;
        }
        if (r.stop_deferred) return;
      }
      if (!r.killed_by_limit && !r.command_ended && !r.stop_taken && now >= r.time_limit) {
        // The command at once, by its own pidfd, and the keeper's whole subtree.
        r.killed_by_limit = true;
        r.res.timed_out = true;
        // Everything beneath the keeper at once, by the loop itself; the keeper ends the rest
        // (and reports the command's end), or is ended itself after its margin.
        kill_round(r, /*and_keeper=*/false);
        ask_keeper_to_end(r, SIGUSR1, false, now);
      } else if (r.command_ended || (r.killed_by_limit && (r.keeper_gone || r.report_closed))) {
        if (r.report_deadline == Steady::time_point::max())
          r.report_deadline = saturating_deadline(now, r.limits.keeper_report_ms);
        if (r.killed_by_limit && (now >= r.report_deadline || r.keeper_gone || r.report_closed)) {
          // Killed by the limit: the answer says so, without a status nobody reported.
          r.phase = P::Draining;
          r.drain_until = saturating_deadline(now, r.limits.drain_ms);
          r.report_deadline = Steady::time_point::max();
          break;
        }
        if (r.keeper_gone || r.report_closed) {
          lose(r, kKeeperGoneWhy, now);
        } else if (now >= r.report_deadline) {
          lose(r, core::format(kKeeperLateWhy, r.limits.keeper_report_ms), now);
        }
      } else if (r.keeper_gone || r.report_closed) {
        lose(r, kKeeperGoneWhy, now);
      }
      if (r.phase != P::Draining) return;
      break;
    default:
      break;
  }
  if (r.phase == P::Draining) {
    if (r.stop_taken) {
      // The command ended before the stop and answers its own end, but what it left behind is
      // still the run's: the keeper ends it, and the answer comes once it has.
      if (!r.stop_acted) {
        r.stop_acted = true;
        ask_keeper_to_end(r, SIGTERM, false, now);
      }
      r.phase = P::Ending;
    } else if ((!r.streams[0].fd && !r.streams[1].fd) || now >= r.drain_until) {
      set_status(r.res, r.status);
      answer(r);
      return;
    } else {
      return;
    }
  }
  if (r.phase == P::Ending) {
    // Answered once the keeper has ended what it held, or once the loop has; a stopped run answers
    // the stop, without the status the stop caused (set_status).
    if (r.keeper_gone || r.forcing) {
      set_status(r.res, r.status);
      answer(r);
    }
  }
}

void start_kept_run(const SpawnSpec& spec, const RunLimits& limits, RunDone done) {
  prepare_for_kept_runs_once();
  // Counted before its stop is first looked at, until the loop holds it.
  const KeptLoop::Starting starting(spec.hold_tag);
  if (answered_before_start(spec, limits, done)) return;
  OutputPipes pipes;
  if (const int err = open_output_pipes(pipes)) return answer_start_failure(done, errno_text(err));
  int report_p[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, report_p) != 0)
    return answer_start_failure(done, errno_text(errno));
  UniqueFd report_r(report_p[0]), report_w(report_p[1]);

  auto run = std::make_unique<KeptRun>();
  run->tag = spec.hold_tag;
  run->limits = limits;
  pid_t pid = -1;
  run->started_at = Steady::now();
  // The keeper moves itself into the run's group before it runs anything, so all the run starts is
  // in it. Without a group, the command carries a mark of this run's own.
  run->group = RunGroup::make();
  // The keeper holds the command to its time limit itself too, should this program be gone by then;
  // while the program runs, its own limit comes first and answers the run.
  const uint64_t keeper_limit = limits.timeout_ms >= UINT64_MAX - kKeeperMarginMs ? 0 : limits.timeout_ms + kKeeperMarginMs;
  int rc = run->group ? start(spec, pipes.out_w.get(), pipes.err_w.get(), &pid, report_w.get(),
                             run->group->procs_path().c_str(), keeper_limit)
                      : -1;
  if (rc != 0) {
    run->group.reset();
    run->mark = fresh_mark();
    SpawnSpec marked = spec;
    const size_t eq = run->mark.find('=');
    marked.env[run->mark.substr(0, eq)] = run->mark.substr(eq + 1);
    rc = start(marked, pipes.out_w.get(), pipes.err_w.get(), &pid, report_w.get(), nullptr, keeper_limit);
  }
  capture_into(run->streams, run->res, limits, pipes);
  report_w.reset();
  if (rc != 0) return answer_start_failure(done, core::format(kKeeperFailedText, keeper_name(), errno_text(rc)));
  run->keeper = std::make_shared<ChildProcess>(pid);
  run->res.pid = static_cast<uint32_t>(pid);
  run->report = std::move(report_r);
  run->start_deadline = saturating_deadline(run->started_at, limits.keeper_start_ms);
  run->time_limit = saturating_deadline(run->started_at, limits.timeout_ms);
  run->done = std::move(done);
  if (auto refused = KeptLoop::get().hand_over(std::move(run))) {
    // No thread to serve it: the keeper goes with what it started, before it has started it.
    refused->keeper->signal(SIGKILL, /*group=*/true);
    if (refused->group) refused->group->kill();
    refused->keeper->collect(/*block=*/true);
    answer_start_failure(refused->done, core::kNoThreadForJob);
  }
}

}  // namespace velmo::platform::detail
