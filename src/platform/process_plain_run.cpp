// A run without a keeper served by the run loop (run_captured_async): the program leads a process
// group of its own, its output is read as it comes, and its time limit, its stop and the grace its
// group gets are the loop's deadlines, so no thread waits while it runs.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include "core/runtime.hpp"
#include "platform/process_kept.hpp"

using namespace velmo::core;

namespace velmo::platform::detail {

namespace {

// How often a group being ended is looked at for members left (a group's emptying is no event).
constexpr std::chrono::milliseconds kGroupLook{20};

}  // namespace

void KeptLoop::adopt_plain(std::unique_ptr<PlainRun> run) {
  PlainRun& r = *run;
  plain_.push_back(std::move(run));
  const auto watch_plain = [&](PlainRun::Kind kind, int fd) {
    if (fd < 0) return;
    Watch& w = r.watches[kind];
    w.plain = &r;
    w.plain_kind = kind;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &w;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0 && kind == PlainRun::StopFd) r.stop_watched = true;
  };
  watch_plain(PlainRun::ChildFd, r.child->pidfd());
  watch_plain(PlainRun::OutFd, r.streams[0].fd.get());
  watch_plain(PlainRun::ErrFd, r.streams[1].fd.get());
  if (r.limits.stop && r.limits.stop->wake_fd() >= 0) watch_plain(PlainRun::StopFd, r.limits.stop->wake_fd());
  // Without a descriptor of its own (a child without a pidfd, a stop shared with another run) the
  // run is looked at on a tick.
  r.by_tick = r.child->pidfd() < 0 || (r.limits.stop && !r.stop_watched);
}

void KeptLoop::on_plain_event(PlainRun& r, PlainRun::Kind kind) {
  switch (kind) {
    case PlainRun::ChildFd:
      unwatch(r.child->pidfd());
      r.child_ended = true;
      break;
    case PlainRun::OutFd:
    case PlainRun::ErrFd: {
      read_watched(r.streams[kind == PlainRun::OutFd ? 0 : 1]);
      break;
    }
    case PlainRun::StopFd:
      unwatch(r.limits.stop->wake_fd());
      r.stop_watched = false;
      r.by_tick = true;
      break;
  }
}

void KeptLoop::answer_plain(PlainRun& r) {
  if (r.phase == PlainRun::Phase::Answered) return;
  r.phase = PlainRun::Phase::Answered;
  // A program that ended by itself answers its own end, with what it wrote before it ended; a
  // stopped one waits for no more output.
  for (auto& s : r.streams) close_watched(s, /*read_first=*/!r.res.stopped);
  if (r.stop_watched) unwatch(r.limits.stop->wake_fd());
  r.stop_watched = false;
  if (!r.child_ended) unwatch(r.child->pidfd());
  set_status(r.res, r.status);
  RunDone done = std::move(r.done);
  done(std::move(r.res));
}

// Collects the program's end once it has come; false while it has not.
bool KeptLoop::collect_plain(PlainRun& r) {
  if (r.status) return true;
  // Collecting closes the child's pidfd, so it leaves the set first (see read_watched), and only
  // a child known to have ended is collected: one that ended between a look and a collect would
  // have its descriptor closed while still in the set.
  if (!r.child_ended) {
    if (!r.child->ended()) return false;
    unwatch(r.child->pidfd());
    r.child_ended = true;
  }
  const auto c = r.child->collect(/*block=*/false);
  if (c.done) {
    r.status = c.status;
    return true;
  }
  if (c.error) {
    r.res.failure = RunResult::Failure::Status;
    r.res.error = errno_text(c.error);
    answer_plain(r);
  }
  return false;
}

void KeptLoop::step_plain(PlainRun& r, Steady::time_point now) {
  using P = PlainRun::Phase;
  const bool stop_asked = r.limits.stop && r.limits.stop->stopped();
  const pid_t pgid = static_cast<pid_t>(r.child->pid());
  switch (r.phase) {
    case P::Running:
      // The program's end is looked for before a stop is taken: one that ended first answers it.
      if ((r.child_ended || r.by_tick || stop_asked) && collect_plain(r)) {
        r.phase = P::Draining;
        r.drain_until = saturating_deadline(now, r.limits.drain_ms);
      } else if (r.phase == P::Answered) {
        return;
      } else if (stop_asked && stop_ends_run(/*end_seen=*/false, r.res.timed_out)) {
        // The group gets SIGTERM, then SIGKILL once the grace is over while anything of it is left.
        r.res.stopped = true;
        r.child->signal_group_until_collected(SIGTERM);
        r.grace_until = saturating_deadline(now, kStopGraceMs);
        r.phase = P::Ending;
      } else if (!r.res.timed_out && now >= r.deadline) {
        // The whole group: a shell's children must not outlive the limit.
        r.child->signal(SIGKILL, /*group=*/true);
        r.res.timed_out = true;
      }
      break;
    case P::Ending: {
      const bool leader_ended = r.child->ended();
      if ((leader_ended && !group_live(pgid)) || now >= r.grace_until) {
        // The leader is not collected yet, so the group id is still this group's.
        r.child->signal_group_until_collected(SIGKILL);
        if (collect_plain(r)) answer_plain(r);
      }
      break;
    }
    case P::Draining:
      if (stop_asked) {
        // The program ended before the stop and answers its own end, but what it left in its group
        // is still the run's: ended as long as the group has members (its id is not handed out
        // again while it has).
        if (group_live(pgid)) {
          ::kill(-pgid, SIGTERM);
          r.grace_until = saturating_deadline(now, kStopGraceMs);
          r.phase = P::EndingLeft;
        } else {
          answer_plain(r);
        }
      } else if ((!r.streams[0].fd && !r.streams[1].fd) || now >= r.drain_until) {
        answer_plain(r);
      }
      break;
    case P::EndingLeft:
      if (!group_live(pgid)) {
        answer_plain(r);
      } else if (now >= r.grace_until) {
        ::kill(-pgid, SIGKILL);
        answer_plain(r);
      }
      break;
    case P::Answered:
      break;
  }
}

bool KeptLoop::group_live(long pgid) {
  if (!live_groups_) {
    auto groups = live_process_groups();
    // Cannot tell: assume the worst.
    if (!groups) return true;
    live_groups_ = std::move(*groups);
  }
  return live_groups_->count(pgid) != 0;
}

Steady::time_point KeptLoop::next_plain_deadline(const PlainRun& r, Steady::time_point now) {
  using P = PlainRun::Phase;
  auto t = Steady::time_point::max();
  if (r.by_tick && r.phase != P::Answered) t = now + std::chrono::milliseconds(r.limits.poll_ms);
  switch (r.phase) {
    case P::Running:
      if (!r.res.timed_out) t = std::min(t, r.deadline);
      break;
    case P::Ending:
    case P::EndingLeft:
      t = std::min({t, r.grace_until, now + kGroupLook});
      break;
    case P::Draining:
      t = std::min(t, r.drain_until);
      break;
    case P::Answered:
      break;
  }
  return t;
}

void start_plain_run(const SpawnSpec& spec, const RunLimits& limits, RunDone done) {
  if (answered_before_start(spec, limits, done)) return;
  OutputPipes pipes;
  if (const int err = open_output_pipes(pipes)) return answer_start_failure(done, errno_text(err));
  auto run = std::make_unique<PlainRun>();
  run->limits = limits;
  pid_t pid = -1;
  const auto started_at = Steady::now();
  const int rc = start(spec, pipes.out_w.get(), pipes.err_w.get(), &pid);
  capture_into(run->streams, run->res, limits, pipes);
  if (rc != 0) return answer_start_failure(done, errno_text(rc));
  run->child = std::make_shared<ChildProcess>(pid);
  run->res.pid = static_cast<uint32_t>(pid);
  run->deadline = saturating_deadline(started_at, limits.timeout_ms);
  run->done = std::move(done);
  if (auto refused = KeptLoop::get().hand_over_plain(std::move(run))) {
    // No thread to serve it: its group goes before it has done anything on our behalf.
    refused->child->signal(SIGKILL, /*group=*/true);
    refused->child->collect(/*block=*/true);
    answer_start_failure(refused->done, core::kNoThreadForJob);
  }
}

}  // namespace velmo::platform::detail
