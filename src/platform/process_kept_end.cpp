// Ending a kept run without its keeper's help: the keeper lost, silent, late or stopped.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/format.hpp"
#include "platform/process_kept.hpp"

using namespace velmo::core;

namespace velmo::platform::detail {

void KeptLoop::on_keeper_gone(KeptRun& r) {
  // What it said before it went comes first.
  read_reports(r);
  r.keeper_gone = true;
  const auto c = r.keeper->collect(/*block=*/false);
  // A keeper exits by itself only once nothing it held is left; one that was killed leaves the
  // rest to us.
  bool left = !c.done || !WIFEXITED(c.status) || r.command.alive();
  for (const auto& h : r.held) left = left || h.alive();
  if (left) force_end(r, Steady::now());
}

void KeptLoop::ask_keeper_to_end(KeptRun& r, int sig, bool sent, Steady::time_point now) {
  if (r.keeper_gone) return;
  if (!sent) r.keeper->signal(sig, /*group=*/false);
  r.asked_at = std::min(r.asked_at, now);
  // A keeper the command stopped takes the signal once it goes on; the deadline below holds
  // whatever it does then.
  r.keeper->signal(SIGCONT, /*group=*/false);
  const uint64_t wait = (sig == SIGTERM ? kStopGraceMs : 0) + kKeeperMarginMs;
  r.end_deadline = std::min(r.end_deadline, saturating_deadline(now, wait));
}

void KeptLoop::force_end(KeptRun& r, Steady::time_point now) {
  if (!r.forcing) {
    r.forcing = true;
    r.force_until = saturating_deadline(now, kForceForMs);
  }
  const bool any = kill_round(r);
  // Without its keeper, what the run left may still be on its way to this program (a process
  // whose parent ends meanwhile): looked for throughout the window.
  r.next_round = (any || r.keeper_gone) && now < r.force_until ? now + std::chrono::milliseconds(kForceRoundMs)
                                                               : Steady::time_point::max();
  r.end_deadline = Steady::time_point::max();
}

bool KeptLoop::kill_round(KeptRun& r, bool and_keeper) {
  look_at_strays();
  bool any = false;
  std::vector<long> todo;
  std::unordered_set<long> tree;
  const auto root = [&](const HeldProc& h) {
    if (!h.alive()) return;
    if (send_through_pidfd(h.fd.get(), SIGKILL, 0) == 0) any = true;
    if (tree.insert(h.pid).second) todo.push_back(h.pid);
  };
  root(r.command);
  for (const auto& h : r.held) root(h);
  const long keeper_pid = r.keeper_gone ? 0 : static_cast<long>(r.keeper->pid());
  if (keeper_pid) {
    tree.insert(keeper_pid);
    todo.push_back(keeper_pid);
  }
  std::vector<long> found;
  while (!todo.empty()) {
    const long pid = todo.back();
    todo.pop_back();
    for (long child : children_of(pid))
      if (tree.insert(child).second) {
        todo.push_back(child);
        found.push_back(child);
      }
  }
  for (long pid : found) {
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd) continue;
    // Held now: still beneath what the run held, and not yet ended.
    const auto st = proc_stat(pid);
    if (!st || st->state == 'Z' || st->state == 'X' || !tree.count(st->ppid)) continue;
    if (send_through_pidfd(fd.get(), SIGKILL, 0) == 0) any = true;
  }
  if (keeper_pid && and_keeper) {
    // Last, so nothing beneath it was handed on to somebody else before it was signalled. Its
    // group goes too while its number is still its own.
    r.keeper->signal_group_until_collected(SIGKILL);
    if (r.keeper->signal(SIGKILL, /*group=*/false) == 0) any = true;
  }
  return any;
}

void KeptLoop::look_at_strays() {
  std::vector<long> ended;
  std::unordered_set<long> now;
  {
    auto& own = own_children();
    MutexLock lock(own.mu);
    for (long child : children_of(::getpid()))
      if (!own.pids.count(child)) now.insert(child);
    for (long pid : now) {
      const auto st = proc_stat(pid);
      if (st && st->state == 'Z') ended.push_back(pid);
    }
    strays_ = now;
  }
  // Every stray, not only those new since the last look: one adopted a moment before its run
  // was found lost (a look between the keeper's end and the loop's noticing it) is still that
  // run's.
  for (long pid : now) {
    const auto st = proc_stat(pid);
    if (!st || st->state == 'Z') continue;
    for (auto& r : runs_) {
      if (!r->forcing || !r->keeper_gone) continue;
      if (std::any_of(r->held.begin(), r->held.end(), [&](const HeldProc& h) { return h.pid == pid; })) break;
      const bool from_keeper = st->session == static_cast<long>(r->keeper->pid());
      const bool left_for_own_session = st->session == pid && st->start >= r->keeper_start;
      if (!from_keeper && !left_for_own_session) continue;
      UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      if (fd) r->held.push_back(HeldProc{pid, std::move(fd)});
      break;
    }
  }
  std::unordered_set<long> still;
  for (long pid : ended) {
    if (!ended_strays_.count(pid)) {
      still.insert(pid);
      continue;
    }
    siginfo_t si{};
    ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG);
  }
  ended_strays_ = std::move(still);
  next_stray_look_ = Steady::now() + kStrayLookEvery;
}

void KeptLoop::lose(KeptRun& r, const std::string& why, Steady::time_point now) {
  force_end(r, now);
  if (r.answered()) return;
  r.res.failure = RunResult::Failure::Unknown;
  r.res.error = core::format(kKeeperLostText, keeper_name(), why);
  answer(r);
}

}  // namespace velmo::platform::detail
