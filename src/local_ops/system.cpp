// Capability flags, the system summary, tool detection, free ports, health and disks.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "local_ops/local_ops.hpp"
#include "platform/process.hpp"

using namespace velmo::core;

namespace velmo::local_ops {

namespace {

struct Runtime {
  const char* name;
  std::vector<const char*> candidates;
};
const std::array<Runtime, 8>& runtime_candidates() {
  static const std::array<Runtime, 8> table = {{
      {"python", {"py", "python3", "python"}},
      {"node", {"node"}},
      {"go", {"go"}},
      {"rust", {"rustc"}},
      {"java", {"java"}},
      {"dotnet", {"dotnet"}},
      {"ruby", {"ruby"}},
      {"deno", {"deno"}},
  }};
  return table;
}
constexpr std::array<const char*, 10> kProbedTools = {"git", "docker", "uv", "pnpm", "yarn",
                                                      "npm", "make", "rg", "gh", "kubectl"};

constexpr uint64_t kMiB = 1048576;

OJson opt_text_json(const std::optional<std::string>& s) { return s ? OJson(text::lossy_utf8(*s)) : OJson(nullptr); }

std::string first_model(const std::vector<std::string>& models) {
  return std::string(text::trim(text::lossy_utf8(models.front())));
}

OJson tool_status_json(const std::string& command, const std::optional<std::string>& version) {
  // Built objects are written with their keys in ascending order.
  OJson o = OJson::object();
  o["command"] = command;
  o["installed"] = version.has_value();
  o["version"] = version ? OJson(*version) : OJson(nullptr);
  return o;
}

}  // namespace

OJson f32_json(float f) {
  if (!std::isfinite(f)) return nullptr;
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  return std::strtod(std::string(buf, res.ptr).c_str(), nullptr);
}

std::optional<std::string> find_in_path(const platform::Environment& env, std::string_view name) {
  auto path = env.get("PATH");
  if (!path || path->empty() || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  auto home = paths::home_variable(env);
  std::string_view rest(*path);
  while (true) {
    size_t colon = rest.find(':');
    std::string entry(rest.substr(0, colon));
    if (entry.empty()) entry = ".";
    if ((entry == "~" || entry.rfind("~/", 0) == 0) && home && !home->empty()) entry = *home + entry.substr(1);
    std::string cand = entry + "/" + std::string(name);
    struct stat st {};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> version_line(std::string_view out_raw, std::string_view err_raw) {
  std::string out = text::lossy_utf8(out_raw);
  std::string text = text::trim(out).empty() ? text::lossy_utf8(err_raw) : out;
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = text::trim(line);
  if (line.empty()) return std::nullopt;
  if (line.find("Microsoft Store") != std::string_view::npos || line.find("ms-windows-store") != std::string_view::npos)
    return std::nullopt;
  return std::string(line);
}

std::optional<std::string> find_tool_in_path(platform::Platform& p, std::string_view name, uint64_t timeout_ms) {
  auto found = find_in_path(*p.env, name);
  if (!found) return std::nullopt;
  // Run the file that was checked, not whatever another PATH lookup would pick.
  platform::SpawnSpec spec;
  spec.program = *found;
  spec.args = {"--version"};
  spec.search_path = false;
  platform::RunLimits lim;
  // A probe that never ends (or waits for input) must not hold the answer.
  lim.timeout_ms = timeout_ms;
  lim.stdout_limit = lim.stderr_limit = 64 * 1024;
  lim.drain_ms = 200;
  auto r = p.runner->run(spec, lim);
  if (r.failure != platform::RunResult::Failure::None || r.timed_out || r.exit_code != 0) return std::nullopt;
  return version_line(r.out, r.err);
}

OJson supports_json() {
  OJson o = OJson::object();
  o["allocate_port"] = true;
  o["kill_process"] = false;
  o["list_processes"] = false;
  o["system_info"] = true;
  return o;
}

OJson system_info_json(platform::Platform& p, bool full) {
  auto& si = *p.system_info;
  auto os = si.os();
  auto models = si.cpu_models();
  auto mem = si.memory();
  OJson out = OJson::object();
  OJson o = OJson::object();
  o["name"] = os.name ? text::lossy_utf8(*os.name) : std::string(kOsNameFallback);
  o["release"] = text::lossy_utf8(os.release.value_or(""));
  o["arch"] = os.arch.empty() ? std::string("x86_64") : os.arch;
  o["kernel"] = opt_text_json(os.kernel);
  out["os"] = std::move(o);
  OJson c = OJson::object();
  c["cores_logical"] = models.size();
  auto phys = si.physical_cores();
  c["cores_physical"] = phys ? OJson(*phys) : OJson(nullptr);
  c["model"] = models.empty() ? OJson(nullptr) : OJson(first_model(models));
  out["cpu"] = std::move(c);
  OJson m = OJson::object();
  uint64_t total_mb = mem.total / kMiB, avail_mb = mem.available / kMiB;
  m["total_mb"] = total_mb;
  m["available_mb"] = avail_mb;
  float pct = total_mb == 0 ? 0.0f
                            : (static_cast<float>(total_mb) - static_cast<float>(avail_mb)) * 100.0f /
                                  static_cast<float>(total_mb);
  m["percent_used"] = f32_json(pct);
  out["memory"] = std::move(m);

  OJson runtimes = OJson::object(), present_rt = OJson::array();
  std::map<std::string, OJson> rt_sorted;
  for (const auto& rt : runtime_candidates()) {
    OJson found = OJson::array();
    for (const char* cand : rt.candidates)
      if (auto v = find_tool_in_path(p, cand)) found.push_back(tool_status_json(cand, v));
    if (!found.empty()) present_rt.push_back(rt.name);
    rt_sorted[rt.name] = std::move(found);
  }
  for (auto& [k, v] : rt_sorted) runtimes[k] = std::move(v);
  std::map<std::string, OJson> tools_sorted;
  OJson present_tools = OJson::array();
  for (const char* tool : kProbedTools) {
    auto v = find_tool_in_path(p, tool);
    if (v) present_tools.push_back(tool);
    tools_sorted[tool] = tool_status_json(tool, v);
  }
  if (full) {
    OJson tools = OJson::object();
    for (auto& [k, v] : tools_sorted) tools[k] = std::move(v);
    out["runtimes"] = std::move(runtimes);
    out["tools"] = std::move(tools);
  } else {
    out["runtimes_present"] = std::move(present_rt);
    out["tools_present"] = std::move(present_tools);
  }
  return out;
}

// ---- ports -------------------------------------------------------------------------------------------

bool port_is_free(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  return ::listen(fd.get(), 128) == 0;
}

OJson allocate_port(const AllocatePortArgs& a) {
  auto answer = [](uint16_t port, const char* source) {
    OJson o = OJson::object();
    o["port"] = port;
    o["source"] = source;
    return o;
  };
  if (a.prefer && *a.prefer < 1024) fail(core::format(kPreferPrivilegedText, *a.prefer));
  if (a.prefer && port_is_free(*a.prefer)) return answer(*a.prefer, "preferred");
  auto [start, end] = a.range.value_or(std::pair<uint16_t, uint16_t>{8000, 9000});
  if (start < 1024 || start > end) fail(core::format(kRangeInvalidText, start, end));
  // A wider counter: the range may end at 65535.
  for (uint32_t port = start; port <= end; ++port)
    if (port_is_free(static_cast<uint16_t>(port))) return answer(static_cast<uint16_t>(port), "random");
  fail(core::format(kNoFreePortText, start, end));
}

// ---- health and disks ------------------------------------------------------------------------------

OJson health_json(platform::Platform& p) {
  auto& si = *p.system_info;
  const uint64_t t0 = si.monotonic_ms();
  auto cpu0 = si.cpu_times();
  auto mem = si.memory();
  si.pause_ms(kHealthSampleMs);
  auto cpu1 = si.cpu_times();
  uint64_t procs = si.process_count();
  auto os = si.os();
  auto models = si.cpu_models();
  auto phys = si.physical_cores();
  auto load = si.load_average();
  uint64_t boot = si.boot_time();

  float cpu_pct = NAN;
  if (cpu0 && cpu1 && cpu1->total > cpu0->total && cpu1->busy >= cpu0->busy)
    cpu_pct = static_cast<float>(static_cast<double>(cpu1->busy - cpu0->busy) * 100.0 /
                                 static_cast<double>(cpu1->total - cpu0->total));
  uint64_t used = mem.total > mem.available ? mem.total - mem.available : 0;
  float used_pct = mem.total == 0 ? 0.0f : static_cast<float>(used) * 100.0f / static_cast<float>(mem.total);
  uint64_t swap_used = mem.swap_total > mem.swap_free ? mem.swap_total - mem.swap_free : 0;
  int64_t now_s = p.clock->now_ms() / 1000;
  uint64_t uptime = boot != 0 && now_s > static_cast<int64_t>(boot) ? static_cast<uint64_t>(now_s) - boot : 0;

  OJson o = OJson::object();
  o["os_name"] = os.name ? text::lossy_utf8(*os.name) : std::string(kOsNameFallback);
  o["os_version"] = text::lossy_utf8(os.release.value_or(""));
  o["kernel"] = opt_text_json(os.kernel);
  o["hostname"] = opt_text_json(os.hostname);
  o["arch"] = os.arch.empty() ? std::string("x86_64") : os.arch;
  o["uptime_secs"] = uptime;
  o["boot_time_epoch"] = boot;
  o["cpu_model"] = models.empty() ? OJson(nullptr) : OJson(first_model(models));
  o["cpu_cores_logical"] = models.size();
  o["cpu_cores_physical"] = phys ? OJson(*phys) : OJson(nullptr);
  o["cpu_usage_pct"] = f32_json(cpu_pct);
  o["mem_total_mb"] = mem.total / kMiB;
  o["mem_used_mb"] = used / kMiB;
  o["mem_available_mb"] = mem.available / kMiB;
  o["mem_used_pct"] = f32_json(used_pct);
  o["swap_total_mb"] = mem.swap_total / kMiB;
  o["swap_used_mb"] = swap_used / kMiB;
  auto num = [](double d) { return std::isfinite(d) ? OJson(d) : OJson(nullptr); };
  o["load_avg_1m"] = num(load[0]);
  o["load_avg_5m"] = num(load[1]);
  o["load_avg_15m"] = num(load[2]);
  o["process_count"] = procs;
  o["sample_ms"] = si.monotonic_ms() - t0;
  return o;
}

OJson disks_json(platform::SystemInfo& si) {
  OJson list = OJson::array();
  for (const auto& d : si.disks()) {
    uint64_t used = d.total > d.available ? d.total - d.available : 0;
    float pct = d.total == 0 ? 0.0f : static_cast<float>(used) * 100.0f / static_cast<float>(d.total);
    OJson o = OJson::object();
    o["name"] = text::lossy_utf8(d.name);
    o["mount"] = text::lossy_utf8(d.mount);
    o["filesystem"] = text::lossy_utf8(d.filesystem);
    o["total_bytes"] = d.total;
    o["available_bytes"] = d.available;
    o["used_bytes"] = used;
    o["used_pct"] = f32_json(pct);
    o["is_removable"] = d.removable;
    list.push_back(std::move(o));
  }
  return list;
}

}  // namespace velmo::local_ops
