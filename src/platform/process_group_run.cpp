// A run to its end in a process group of its own, output captured (run_captured): the program is
// the group's leader, and a stop or the time limit ends the group.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "core/text.hpp"
#include "platform/process_internal.hpp"

using namespace velmo::core;

namespace velmo::platform {

namespace detail {

Drained drain_available(Stream& s) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(s.fd.get(), chunk, sizeof chunk);
    if (n > 0) {
      size_t room = s.keep > s.buf->size() ? s.keep - s.buf->size() : 0;
      size_t take = std::min(room, static_cast<size_t>(n));
      s.buf->append(chunk, take);
      if (take < static_cast<size_t>(n)) *s.clipped = true;
      continue;
    }
    if (n == 0) return Drained::Ended;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Drained::Open;
    return Drained::Failed;
  }
}

bool drain_once(Stream& s) {
  switch (drain_available(s)) {
    case Drained::Open:
      return true;
    case Drained::Ended:
      s.fd.reset();
      return true;
    case Drained::Failed:
      break;
  }
  return false;
}

// Waits up to `ms` for output on the open streams (or for a wake descriptor to become readable)
// and reads it. Answers false (errno set) when a read failed.
bool pump(Stream* streams, size_t n, int64_t ms, int wake_fd, int wake_fd2) {
  pollfd pfds[4];
  Stream* map[4] = {};
  nfds_t k = 0;
  for (size_t i = 0; i < n && i < 2; ++i) {
    if (streams[i].fd.get() < 0) continue;
    pfds[k] = pollfd{streams[i].fd.get(), POLLIN, 0};
    map[k] = &streams[i];
    ++k;
  }
  if (wake_fd >= 0) pfds[k++] = pollfd{wake_fd, POLLIN, 0};
  if (wake_fd2 >= 0) pfds[k++] = pollfd{wake_fd2, POLLIN, 0};
  int timeout = static_cast<int>(std::min<int64_t>(ms, 1 << 30));
  int r = ::poll(k ? pfds : nullptr, k, timeout);
  if (r < 0) return errno == EINTR;
  for (nfds_t i = 0; i < k; ++i) {
    if (map[i] && (pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (!drain_once(*map[i])) return false;
    }
  }
  return true;
}

void set_status(RunResult& res, const std::optional<int>& status) {
  if (res.stopped) return;
  if (status && WIFEXITED(*status)) res.exit_code = WEXITSTATUS(*status);
  if (status && WIFSIGNALED(*status)) {
    res.signal = WTERMSIG(*status);
    res.core_dumped = WCOREDUMP(*status);
  }
}

}  // namespace detail

using namespace detail;

namespace {

// Ends a stopped run's process group whose leader is `child`, not yet collected: SIGTERM, then
// SIGKILL once the grace is over while anything of the group is left; then collects the leader.
// Output arriving meanwhile is still read, so a member writing on its way out is not blocked on a
// full pipe. Answers the leader's wait status, or nullopt (errno set) when it could not be collected.
std::optional<int> end_stopped_group(ChildProcess& child, Stream* streams) {
  child.signal_group_until_collected(SIGTERM);
  const auto grace_until = saturating_deadline(Steady::now(), kStopGraceMs);
  const pid_t pgid = static_cast<pid_t>(child.pid());
  for (;;) {
    const bool leader_ended = child.ended();
    if (leader_ended && !group_has_live_members(pgid)) break;
    const int64_t left = ms_until(grace_until);
    if (left == 0) break;
    // Once the leader has ended its pidfd stays readable: then only the clock wakes the wait.
    if (!pump(streams, 2, std::min<int64_t>(left, 20), leader_ended ? -1 : child.pidfd())) break;
  }
  // The leader is not collected yet, so the group id is still this group's.
  child.signal_group_until_collected(SIGKILL);
  auto c = child.collect(/*block=*/true);
  if (!c.done) {
    errno = c.error;
    return std::nullopt;
  }
  return c.status;
}

// Ends what is left of a stopped run's group after its leader was collected. The group id cannot
// be taken by another process while the group has members, so it is signalled only while it has.
void end_group_after_leader(pid_t pgid) {
  if (!group_has_live_members(pgid)) return;
  ::kill(-pgid, SIGTERM);
  const auto grace_until = saturating_deadline(Steady::now(), kStopGraceMs);
  while (group_has_live_members(pgid)) {
    if (ms_until(grace_until) == 0) {
      ::kill(-pgid, SIGKILL);
      return;
    }
    ::poll(nullptr, 0, 20);
  }
}

}  // namespace

RunResult run_captured(const SpawnSpec& spec, const RunLimits& limits) {
  if (!spec.hold_tag.empty()) {
    // Served by the run loop; this thread only waits for the answer.
    std::promise<RunResult> answer;
    auto got = answer.get_future();
    run_captured_async(spec, limits, [&answer](RunResult r) { answer.set_value(std::move(r)); });
    return got.get();
  }
  RunResult res;
  if (auto refused = nul_refusal(spec)) {
    res.failure = RunResult::Failure::Start;
    res.error = std::move(*refused);
    return res;
  }
  RunStop* const stop = limits.stop.get();
  const int stop_fd = stop ? stop->wake_fd() : -1;
  const auto stop_asked = [stop] { return stop && stop->stopped(); };
  if (stop_asked()) {
    res.stopped = true;
    return res;
  }
  const auto failed_to_start = [&res](std::string error) {
    res.failure = RunResult::Failure::Start;
    res.error = std::move(error);
    return res;
  };
  int out_p[2], err_p[2];
  if (::pipe2(out_p, O_CLOEXEC) != 0) return failed_to_start(errno_text(errno));
  UniqueFd out_r(out_p[0]), out_w(out_p[1]);
  if (::pipe2(err_p, O_CLOEXEC) != 0) return failed_to_start(errno_text(errno));
  UniqueFd err_r(err_p[0]), err_w(err_p[1]);

  pid_t pid = -1;
  const auto started_at = Steady::now();
  int rc = start(spec, out_w.get(), err_w.get(), &pid);
  out_w.reset();
  err_w.reset();
  if (rc != 0) return failed_to_start(errno_text(rc));
  // Its pidfd is readable once the child has ended: the end is noticed at once instead of at the
  // next poll.
  auto child = std::make_shared<ChildProcess>(pid);
  res.pid = static_cast<uint32_t>(pid);
  ::fcntl(out_r.get(), F_SETFL, ::fcntl(out_r.get(), F_GETFL) | O_NONBLOCK);
  ::fcntl(err_r.get(), F_SETFL, ::fcntl(err_r.get(), F_GETFL) | O_NONBLOCK);

  Stream streams[2];
  streams[0].fd = std::move(out_r);
  streams[0].buf = &res.out;
  streams[0].clipped = &res.out_clipped;
  streams[0].keep = limits.stdout_limit + kSlack;
  streams[1].fd = std::move(err_r);
  streams[1].buf = &res.err;
  streams[1].clipped = &res.err_clipped;
  streams[1].keep = limits.stderr_limit + kSlack;

  const auto deadline = saturating_deadline(started_at, limits.timeout_ms);
  std::optional<int> status;
  for (;;) {
    auto c = child->collect(/*block=*/false);
    if (c.done) {
      status = c.status;
      break;
    }
    if (c.error) {
      res.failure = RunResult::Failure::Status;
      res.error = errno_text(c.error);
      return res;
    }
    if (stop_asked()) {
      res.stopped = true;
      break;
    }
    if (Steady::now() >= deadline) {
      // The whole group: a shell's children must not outlive the limit.
      child->signal(SIGKILL, /*group=*/true);
      res.timed_out = true;
      break;
    }
    int64_t wait_ms = std::min<int64_t>(limits.poll_ms, ms_until(deadline));
    if (!pump(streams, 2, wait_ms, child->pidfd(), stop_fd)) {
      int e = errno;
      child->signal(SIGKILL, /*group=*/true);
      child->collect(/*block=*/true);
      res.failure = RunResult::Failure::Collect;
      res.error = errno_text(e);
      return res;
    }
  }
  if (res.stopped) {
    status = end_stopped_group(*child, streams);
    if (!status) {
      res.failure = RunResult::Failure::Collect;
      res.error = errno_text(errno);
      return res;
    }
  }
  if (!status && !res.stopped) {
    auto c = child->collect(/*block=*/true);
    if (!c.done) {
      res.failure = RunResult::Failure::Collect;
      res.error = errno_text(c.error);
      return res;
    }
    status = c.status;
  }

  // A stop that came once the program had ended ends what it left in its group; the program ran
  // to its end and answers it, with what it wrote before it ended.
  bool left_ended = false;
  const auto end_left = [&] {
    left_ended = true;
    end_group_after_leader(pid);
  };
  if (!res.stopped && stop_asked()) end_left();

  // Output still buffered in the pipes, and whatever descendants holding them write, for a while;
  // a stopped run waits for none of it.
  const auto drain_until = saturating_deadline(Steady::now(), limits.drain_ms);
  while (!res.stopped && !left_ended && (streams[0].fd.get() >= 0 || streams[1].fd.get() >= 0)) {
    int64_t left = ms_until(drain_until);
    if (!pump(streams, 2, left, stop_fd)) {
      res.failure = RunResult::Failure::Collect;
      res.error = errno_text(errno);
      return res;
    }
    if (stop_asked()) {
      end_left();
      break;
    }
    if (left == 0) break;
  }
  if (left_ended && !pump(streams, 2, 0)) {
    res.failure = RunResult::Failure::Collect;
    res.error = errno_text(errno);
    return res;
  }
  set_status(res, status);
  return res;
}

void run_captured_async(const SpawnSpec& spec, const RunLimits& limits, RunDone done) {
  if (!spec.hold_tag.empty()) {
    start_kept_run(spec, limits, std::move(done));
    return;
  }
  // Served by the run loop too: no thread waits while it runs.
  start_plain_run(spec, limits, std::move(done));
}

std::string captured_text(const std::string& raw, bool clipped, size_t limit, const std::string& marker) {
  std::string decoded = text::lossy_utf8(raw);
  if (decoded.size() <= limit && !clipped) return decoded;
  std::string out(text::cut_utf8(decoded, limit));
  out += marker;
  return out;
}

}  // namespace velmo::platform
