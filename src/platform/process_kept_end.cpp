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
  if (r.group && r.group->populated()) left = true;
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
  r.end_deadline = Steady::time_point::max();
  if (r.group) {
    // The kernel ends the whole group, forks under way included; its emptying is an event. Only a
    // group that has not emptied by the next look is ended again.
    r.next_round = r.group_empty || now >= r.force_until ? Steady::time_point::max() : now + kGroupLookAgain;
    return;
  }
  // Without its keeper, what the run left may still be on its way out of the processes held (a
  // process forked meanwhile): looked for throughout the window.
  r.next_round = (any || r.keeper_gone) && now < r.force_until ? now + std::chrono::milliseconds(kForceRoundMs)
                                                               : Steady::time_point::max();
}

bool KeptLoop::kill_round(KeptRun& r, bool and_keeper) {
  if (r.group && and_keeper) {
    // Everything the run started is in its group, wherever it went: the keeper, the command, what
    // left its session, emptied its environment or lost its parent.
    if (!r.group_empty) r.group->kill();
    return !r.group_empty;
  }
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
  // Without a group, what left the processes held is the run's only when it carries the run's
  // mark (reading every process's environment is dear: not on every round).
  if (!r.mark.empty() && and_keeper && r.mark_rounds++ % kMarkEveryRounds == 0)
    for (const auto& fd : processes_with_entry(r.mark))
      if (send_through_pidfd(fd.get(), SIGKILL, 0) == 0) any = true;
  if (keeper_pid && and_keeper) {
    // Last, so nothing beneath it was handed on to somebody else before it was signalled. Its
    // group goes too while its number is still its own.
    r.keeper->signal_group_until_collected(SIGKILL);
    if (r.keeper->signal(SIGKILL, /*group=*/false) == 0) any = true;
  }
  return any;
}

void KeptLoop::lose(KeptRun& r, const std::string& why, Steady::time_point now) {
  force_end(r, now);
  if (r.answered()) return;
  r.res.failure = RunResult::Failure::Unknown;
  r.res.error = core::format(kKeeperLostText, keeper_name(), why);
  answer(r);
}

}  // namespace velmo::platform::detail
