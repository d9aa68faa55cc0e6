// Reading /proc: a process's state, group, session, children and name.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/process_internal.hpp"

using namespace velmo::core;

namespace velmo::platform {

namespace detail {

bool group_has_live_members(pid_t pgid) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), &::closedir);
  if (!d) return true;  // cannot tell: assume the worst
  while (dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const auto st = proc_stat(std::strtol(e->d_name, nullptr, 10));
    if (st && st->pgrp == static_cast<long>(pgid) && st->state != 'Z' && st->state != 'X') return true;
  }
  return false;
}

std::optional<std::unordered_set<long>> live_process_groups() {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), &::closedir);
  if (!d) return std::nullopt;
  std::unordered_set<long> out;
  while (dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const auto st = proc_stat(std::strtol(e->d_name, nullptr, 10));
    if (st && st->state != 'Z' && st->state != 'X') out.insert(st->pgrp);
  }
  return out;
}

std::vector<long> group_members(long pgid, long sid) {
  std::vector<long> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), &::closedir);
  if (!d) return out;
  while (dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const long pid = std::strtol(e->d_name, nullptr, 10);
    if (pid == pgid) continue;
    const auto st = proc_stat(pid);
    if (st && st->state != 'Z' && st->pgrp == pgid && st->session == sid) out.push_back(pid);
  }
  return out;
}

// The children of every thread of a process.
std::vector<long> children_of(long pid) {
  std::vector<long> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(tasks.c_str()), &::closedir);
  if (!d) return out;
  while (dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::ifstream f(tasks + "/" + e->d_name + "/children");
    long child = 0;
    while (f >> child) out.push_back(child);
  }
  return out;
}

}  // namespace detail

std::string own_program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

namespace {

std::string base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Reads a small /proc file whole; nullopt when it cannot be opened (process gone, no access).
std::optional<std::string> read_proc_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::string out;
  char buf[4096];
  while (f.read(buf, sizeof buf) || f.gcount() > 0) {
    out.append(buf, static_cast<size_t>(f.gcount()));
    if (out.size() > (136u << 10)) break;  // past the longest first argument the kernel takes
  }
  return out;
}

// The name from what could be read of a process: the target of /proc/<pid>/exe, the bytes of
// /proc/<pid>/cmdline and of /proc/<pid>/comm (each nullopt when unreadable).
std::optional<std::string> name_from_proc(const std::optional<std::string>& exe_link,
                                          const std::optional<std::string>& cmdline,
                                          const std::optional<std::string>& comm) {
  // The executable's own file: its name is not cut, and the process cannot rename it.
  if (exe_link) {
    std::string_view t(*exe_link);
    constexpr std::string_view kDeleted = " (deleted)";
    if (t.size() > kDeleted.size() && t.substr(t.size() - kDeleted.size()) == kDeleted)
      t.remove_suffix(kDeleted.size());
    std::string name = base_name(t);
    if (!name.empty()) return name;
  }
  // No access to the link (another user's process): the first argument, whole; a folder or a
  // program name may hold blanks.
  if (cmdline) {
    std::string_view first(*cmdline);
    first = first.substr(0, first.find('\0'));
    std::string name = base_name(first);
    if (!name.empty()) return name;
  }
  // Kernel threads have neither; their short name is all there is.
  if (!comm) return std::nullopt;
  std::string c = *comm;
  if (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

}  // namespace

std::optional<std::string> process_name(uint32_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::optional<std::string> exe;
  char target[4096];
  ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target);
  if (n > 0 && static_cast<size_t>(n) < sizeof target) exe.emplace(target, static_cast<size_t>(n));
  if (auto name = name_from_proc(exe, std::nullopt, std::nullopt)) return name;
  if (auto name = name_from_proc(std::nullopt, read_proc_file(dir + "/cmdline"), std::nullopt)) return name;
  auto comm = read_proc_file(dir + "/comm");
  if (!comm) return std::nullopt;  // ended meanwhile
  return name_from_proc(std::nullopt, std::nullopt, comm);
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), &::closedir);
  if (!d) return out;
  while (dirent* e = ::readdir(d.get())) {
    const char* n = e->d_name;
    if (!*n) continue;
    bool digits = true;
    for (const char* p = n; *p; ++p) digits = digits && (*p >= '0' && *p <= '9');
    if (!digits) continue;
    unsigned long long v = std::strtoull(n, nullptr, 10);
    if (v == 0 || v > 0xFFFFFFFFull) continue;
    auto name = process_name(static_cast<uint32_t>(v));
    if (!name) continue;  // ended meanwhile
    out.push_back(ProcessEntry{static_cast<uint32_t>(v), std::move(*name)});
  }
  return out;
}

}  // namespace velmo::platform
