// The run loop: one thread (epoll) for every kept run's output, keeper reports, pidfds and stops.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "core/thread.hpp"
#include "platform/process_kept.hpp"

using namespace velmo::core;

namespace velmo::platform {

namespace detail {


bool answered_before_start(const SpawnSpec& spec, const RunLimits& limits, const RunDone& done) {
  RunResult res;
  if (auto refused = nul_refusal(spec)) {
    res.failure = RunResult::Failure::Start;
    res.error = std::move(*refused);
  } else if (limits.stop && limits.stop->stopped()) {
    res.stopped = true;
  } else {
    return false;
  }
  done(std::move(res));
  return true;
}

void answer_start_failure(const RunDone& done, std::string error) {
  RunResult res;
  res.failure = RunResult::Failure::Start;
  res.error = std::move(error);
  done(std::move(res));
}

int open_output_pipes(OutputPipes& p) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  p.out_r.reset(out[0]);
  p.out_w.reset(out[1]);
  if (::pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  p.err_r.reset(err[0]);
  p.err_w.reset(err[1]);
  ::fcntl(p.out_w.get(), F_SETFL, ::fcntl(p.out_w.get(), F_GETFL) & ~O_NONBLOCK);
  ::fcntl(p.err_w.get(), F_SETFL, ::fcntl(p.err_w.get(), F_GETFL) & ~O_NONBLOCK);
  return 0;
}

void capture_into(Stream (&streams)[2], RunResult& res, const RunLimits& limits, OutputPipes& p) {
  p.out_w.reset();
  p.err_w.reset();
  streams[0].fd = std::move(p.out_r);
  streams[0].buf = &res.out;
  streams[0].clipped = &res.out_clipped;
  streams[0].keep = limits.stdout_limit + kSlack;
  streams[1].fd = std::move(p.err_r);
  streams[1].buf = &res.err;
  streams[1].clipped = &res.err_clipped;
  streams[1].keep = limits.stderr_limit + kSlack;
}

KeptLoop& KeptLoop::get() {
  static auto* loop = new KeptLoop;
  return *loop;
}

bool KeptLoop::ensure_thread() {
  if (thread_.joinable()) return true;
  try {
    thread_ = std::thread([this] {
      set_thread_name("velmo-kept-runs");
      serve();
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

std::unique_ptr<PlainRun> KeptLoop::hand_over_plain(std::unique_ptr<PlainRun> run) {
  {
    MutexLock lock(mu_);
    if (!ensure_thread()) return run;
    incoming_plain_.push_back(std::move(run));
  }
  wake();
  return nullptr;
}

std::unique_ptr<KeptRun> KeptLoop::hand_over(std::unique_ptr<KeptRun> run) {
  {
    MutexLock lock(mu_);
    if (!ensure_thread()) return run;
    live_.emplace_back(run->tag, run->keeper);
    incoming_.push_back(std::move(run));
  }
  wake();
  return nullptr;
}

std::future<void> KeptLoop::end_held(const std::string& tag) {
  auto done = std::make_shared<std::promise<void>>();
  auto ready = done->get_future();
  {
    MutexLock lock(mu_);
    if (!thread_.joinable()) {
      done->set_value();
      return ready;
    }
    forcing_.push_back({tag, std::move(done)});
  }
  wake();
  return ready;
}

KeptLoop::Starting::Starting(std::string tag) : tag_(std::move(tag)) {
  KeptLoop& loop = get();
  MutexLock lock(loop.mu_);
  ++loop.starting_[tag_];
}

KeptLoop::Starting::~Starting() {
  KeptLoop& loop = get();
  {
    MutexLock lock(loop.mu_);
    auto it = loop.starting_.find(tag_);
    if (it != loop.starting_.end() && --it->second == 0) loop.starting_.erase(it);
  }
  loop.started_.notify_all();
}

size_t KeptLoop::stop_held(const std::string& tag) {
  // The loop asks the keepers itself, once each run has taken the stop: a command that ended
  // before it answers its own end, and no signal of the stop reaches a command before that is known.
  // Runs of the tag still starting (their keeper may be up, the loop not told yet) are waited for
  // first: the stop that was requested before this call reaches them in the loop, not here.
  const auto until = Steady::now() + std::chrono::milliseconds(kStopHeldWaitMs);
  auto asked = std::make_shared<std::promise<size_t>>();
  auto count = asked->get_future();
  {
    MutexLock lock(mu_);
    if (!thread_.joinable()) return 0;
    (void)lock.wait_until(started_, until, [&]() REQUIRES(mu_) { return !starting_.contains(tag); });
    ending_.push_back({tag, asked});
  }
  wake();
  if (count.wait_until(until) == std::future_status::ready) return count.get();
  // A loop that does not get to it in time: the keepers are asked directly (the loop still asks
  // again once it does).
  size_t signalled = 0;
  MutexLock lock(mu_);
  for (const auto& [t, keeper] : live_)
    if (t == tag && keeper->signal(SIGTERM, /*group=*/false) == 0) ++signalled;
  return signalled;
}

KeptLoop::KeptLoop() : ep_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
}

void KeptLoop::wake() {
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

bool KeptLoop::watch(KeptRun& r, Watch::Kind kind, int fd, uint32_t events) {
  if (fd < 0) return false;
  Watch& w = r.watches[kind];
  w.run = &r;
  w.kind = kind;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &w;
  return ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void KeptLoop::unwatch(int fd) {
  if (fd >= 0) ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
}

void KeptLoop::read_watched(Stream& s) {
  if (s.fd && drain_available(s) != Drained::Open) close_watched(s, /*read_first=*/false);
}

void KeptLoop::close_watched(Stream& s, bool read_first) {
  if (!s.fd) return;
  if (read_first) (void)drain_available(s);
  unwatch(s.fd.get());
  s.fd.reset();
}

void KeptLoop::adopt(std::unique_ptr<KeptRun> run) {
  KeptRun& r = *run;
  runs_.push_back(std::move(run));
  watch(r, Watch::Report, r.report.get());
  watch(r, Watch::Keeper, r.keeper->pidfd());
  watch(r, Watch::Out, r.streams[0].fd.get());
  watch(r, Watch::Err, r.streams[1].fd.get());
  // The kernel marks cgroup.events when the group's population changes.
  if (r.group) watch(r, Watch::Group, r.group->events_fd(), EPOLLPRI);
  if (r.limits.stop && r.limits.stop->wake_fd() >= 0) {
    // The stop's own descriptor (no copy: a run takes no more descriptors than it must). A stop
    // shared by several runs is in the set once; the others look at it on a tick.
    r.stop_watched = watch(r, Watch::Stop, r.limits.stop->wake_fd());
    r.stop_by_tick = !r.stop_watched;
  }
}

void KeptLoop::unwatch_stop(KeptRun& r) {
  if (r.stop_watched) unwatch(r.limits.stop->wake_fd());
  r.stop_watched = false;
  r.stop_by_tick = false;
}

void KeptLoop::serve() {
  std::vector<epoll_event> events(256);
  for (;;) {
    std::vector<std::unique_ptr<KeptRun>> fresh;
    std::vector<std::unique_ptr<PlainRun>> fresh_plain;
    std::vector<Ending> ending;
    std::vector<EndHeld> forcing;
    {
      MutexLock lock(mu_);
      fresh.swap(incoming_);
      fresh_plain.swap(incoming_plain_);
      ending.swap(ending_);
      forcing.swap(forcing_);
    }
    for (auto& f : forcing) {
      // Each keeper gets the grace from when it was first asked to end, and no margin.
      const auto now = Steady::now();
      for (auto& r : runs_) {
        if (r->tag != f.tag || r->keeper_gone) continue;
        take_stop(*r);
        ask_keeper_to_end(*r, SIGTERM, r->asked_at != Steady::time_point::max(), now);
        r->end_deadline = std::min(r->end_deadline, saturating_deadline(r->asked_at, kStopGraceMs));
      }
      waiting_.push_back(std::move(f));
    }
    for (auto& run : fresh) adopt(std::move(run));
    for (auto& run : fresh_plain) adopt_plain(std::move(run));
    const auto now = Steady::now();
    for (auto& e : ending) {
      size_t asked = 0;
      for (auto& r : runs_) {
        if (r->tag != e.tag) continue;
        take_stop(*r);
        if (r->keeper_gone) continue;
        ask_keeper_to_end(*r, SIGTERM, /*sent=*/false, now);
        ++asked;
      }
      e.asked->set_value(asked);
    }

    // Each run steps until its phase settles: one step may make the next one's facts true.
    for (auto& r : runs_) {
      KeptRun::Phase before;
      do {
        before = r->phase;
        step(*r, Steady::now());
      } while (r->phase != before);
    }
    reap_runs();
    live_groups_.reset();
    for (auto& r : plain_) {
      PlainRun::Phase before;
      do {
        before = r->phase;
        step_plain(*r, Steady::now());
      } while (r->phase != before && r->phase != PlainRun::Phase::Answered);
    }
    std::erase_if(plain_, [](const auto& r) { return r->phase == PlainRun::Phase::Answered; });

    // Each end_held() is answered once no run of its tag has a keeper left.
    std::erase_if(waiting_, [this](EndHeld& w) {
      for (const auto& r : runs_)
        if (r->tag == w.tag && !r->keeper_gone) return false;
      w.done->set_value();
      return true;
    });
    auto next = Steady::time_point::max();
    for (const auto& r : runs_) next = std::min(next, next_deadline(*r));
    for (const auto& r : plain_) next = std::min(next, next_plain_deadline(*r, Steady::now()));
    int timeout = -1;
    if (next != Steady::time_point::max()) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - Steady::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
    }
    const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeout);
    for (int i = 0; i < n; ++i) {
      auto* w = static_cast<Watch*>(events[i].data.ptr);
      if (!w) {
        uint64_t drained = 0;
        (void)!::read(wake_, &drained, sizeof drained);
        continue;
      }
      if (w->plain)
        on_plain_event(*w->plain, static_cast<PlainRun::Kind>(w->plain_kind));
      else
        on_event(*w->run, w->kind);
    }
  }
}

Steady::time_point KeptLoop::next_deadline(const KeptRun& r) {
  auto t = std::min({r.end_deadline, r.next_round, r.report_deadline});
  if (r.stop_by_tick && !r.answered()) t = std::min(t, Steady::now() + std::chrono::milliseconds(r.limits.poll_ms));
  switch (r.phase) {
    case KeptRun::Phase::Starting:
      t = std::min(t, r.start_deadline);
      break;
    case KeptRun::Phase::Running:
      if (!r.killed_by_limit) t = std::min(t, r.time_limit);
      break;
    case KeptRun::Phase::Draining:
      t = std::min(t, r.drain_until);
      break;
    default:
      break;
  }
  return t;
}

void KeptLoop::on_event(KeptRun& r, Watch::Kind kind) {
  switch (kind) {
    case Watch::Report:
      read_reports(r);
      break;
    case Watch::Keeper:
      unwatch(r.keeper->pidfd());
      on_keeper_gone(r);
      break;
    case Watch::Command:
      unwatch(r.command.fd.get());
      r.command_ended = true;
      break;
    case Watch::Out:
    case Watch::Err: {
      read_watched(r.streams[kind == Watch::Out ? 0 : 1]);
      break;
    }
    case Watch::Group:
      if (!r.group->populated()) {
        unwatch(r.group->events_fd());
        r.group_empty = true;
      }
      break;
    case Watch::Stop:
      unwatch_stop(r);
      break;
  }
}

void KeptLoop::read_reports(KeptRun& r) {
  while (r.report) {
    keeper::Report rep{};
    iovec iov{&rep, sizeof rep};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(r.report.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    UniqueFd passed;
    if (n >= 0) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int fd = -1;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          if (!passed && i == 0)
            passed.reset(fd);
          else
            ::close(fd);
        }
      }
    }
    if (n != static_cast<ssize_t>(sizeof rep) || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
      unwatch(r.report.get());
      r.report.reset();
      r.report_closed = true;
      return;
    }
    on_report(r, rep, std::move(passed));
  }
}

void KeptLoop::on_report(KeptRun& r, const keeper::Report& rep, UniqueFd passed) {
  switch (rep.kind) {
    case keeper::kStarted:
      if (r.command.pid == 0 && rep.value > 0) {
        r.command.pid = rep.value;
        r.command.fd = std::move(passed);
        if (!r.command.fd) r.command.fd.reset(static_cast<int>(::syscall(SYS_pidfd_open, rep.value, 0)));
        watch(r, Watch::Command, r.command.fd.get());
      }
      break;
    case keeper::kStartFailed:
      if (r.command.pid == 0) {
        r.start_error = rep.value;
        settle_stop(r, false);
      }
      break;
    case keeper::kEnded:
      if (r.status) break;
      // Said only of a command that has ended: its own pidfd says so.
      if (r.command.fd && !fd_readable(r.command.fd.get())) {
        lose(r, kKeeperFalseWhy, Steady::now());
        break;
      }
      r.status = rep.value;
      // Reported before any word of a stop: the command's own end.
      settle_stop(r, true);
      break;
    case keeper::kStopReached:
      settle_stop(r, false);
      break;
    case keeper::kHeld:
      if (!passed || rep.value <= 0) break;
      if (r.held.size() >= kMaxHeld) std::erase_if(r.held, [](const HeldProc& h) { return !h.alive(); });
      if (r.held.size() < kMaxHeld) r.held.push_back(HeldProc{rep.value, std::move(passed)});
      break;
    default:
      break;
  }
}

void KeptLoop::answer(KeptRun& r) {
  if (r.answered()) return;
  r.phase = KeptRun::Phase::Answered;
  // What the command wrote before the answer is the answer's, a lost run's too.
  for (auto& s : r.streams) close_watched(s, /*read_first=*/true);
  unwatch_stop(r);
  RunDone done = std::move(r.done);
  RunResult res = std::move(r.res);
  done(std::move(res));
}

void KeptLoop::reap_runs() {
  std::vector<const ChildProcess*> gone;
  for (auto it = runs_.begin(); it != runs_.end();) {
    KeptRun& r = **it;
    const bool rounds_left = r.next_round != Steady::time_point::max();
    // A group is removed once it is empty (one that did not empty within the forced end's window
    // is left to the system).
    const bool group_done = !r.group || r.group_empty || !r.group->populated() ||
                            (r.forcing && Steady::now() >= r.force_until);
    if (r.answered() && r.keeper_gone && !rounds_left && group_done) {
      unwatch(r.report.get());
      unwatch(r.command.fd.get());
      if (r.group && !r.group_empty) unwatch(r.group->events_fd());
      gone.push_back(r.keeper.get());
      // The keeper is collected (its pidfd goes with it); the run's descriptors close here.
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
  if (gone.empty()) return;
  MutexLock lock(mu_);
  std::erase_if(live_, [](const auto& run) { return run.second.use_count() == 1; });
}

}  // namespace detail

using namespace detail;

size_t stop_held(const std::string& tag) { return KeptLoop::get().stop_held(tag); }

void end_held(const std::string& tag, uint64_t wait_ms) {
  KeptLoop::get().end_held(tag).wait_for(std::chrono::milliseconds(wait_ms));
}

}  // namespace velmo::platform
