// Start-up time of the desktop window to its page's first answered call, beside a bare WebKitGTK
// window that loads the same page and answers the same call with nothing else around it.
//
// With the embedded interface also: the time to an interactive chat screen (the "Message" composer
// present and focused) beside a bare WebKitGTK window showing an empty page, and the proportional
// memory (PSS) of each whole process tree after 10 s idle. Medians and ratios are printed at the end.
//
// Each iteration starts a fresh process (this program in a child role) with fresh XDG folders and
// measures the time from the start to the line the child prints when it is ready. Needs an X
// display and a session bus (run under tests/run-session.sh); without a display the benchmarks are
// skipped. The children start without the two settings tests/run-session.sh makes for the tests
// (WEBKIT_DISABLE_COMPOSITING_MODE, LIBGL_ALWAYS_SOFTWARE), so the web engine draws as it does in a
// user's session; the two roles of a pair start in turns, and the figures printed at the end are
// the medians of the per-pair ratios with their middle half and range.
//
// VELMO_BENCH_VERBOSE=1 also prints each process's memory and, for the chat screen, when the page
// asked for each file and each call to the back end settled (ms from the child's start), and the
// page's own timings (ms from its time origin: navigation, its calls, its performance marks).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "app/setup.hpp"
#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "platform/platform.hpp"
#include "shell/bridge_script.hpp"
#include "shell/shell_testing.hpp"
#include "paired.hpp"

namespace {

constexpr const char* kReadyLine = "first-call-answered";
constexpr int kChildTimeoutMs = 60000;

// The page both windows load: the embedded interface when it is built in, else a small page of
// this program that makes one call as soon as it runs.
constexpr const char* kBenchPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bench</title>"
    "<script type=\"module\" src=\"/bench.js\"></script></head><body>bench</body></html>";
constexpr const char* kBenchScript =
    "document.dispatchEvent(new CustomEvent('velmo:ipc', {detail: JSON.stringify("
    "{id: 1, cmd: 'orvu_is_killed', args: {}})}));";

// The chat role: the real interface with a model chosen (so the chat screen, not the first run,
// stands at start; the model is never called), and a script that says when the composer is there
// and takes the focus. It runs before the page's own module.
constexpr const char* kChatReadyCommand = "bench_chat_ready";
constexpr const char* kChatSeedPath = "/__bench_chat_ready.js";
constexpr const char* kChatSeedScript = R"JS((() => {
  localStorage.setItem('velmo.chat.provider', 'custom');
  localStorage.setItem('velmo.chat.custom_base_url', 'http://127.0.0.1:9/v1');
  localStorage.setItem('velmo.chat.model', 'bench-model');
  let done = false;
  // With VELMO_BENCH_VERBOSE: what the page did before it was ready, sent with the ready call.
  const calls = [];
  if (window.__velmoBenchDetail)
    document.addEventListener('velmo:ipc', (e) => {
      try { calls.push([Math.round(performance.now()), JSON.parse(e.detail).cmd]); } catch (_) {}
    }, true);
  const detail = () => {
    if (!window.__velmoBenchDetail) return {};
    const nav = performance.getEntriesByType('navigation')[0] || {};
    const marks = performance.getEntriesByType('mark').map((m) => [m.name, Math.round(m.startTime)]);
    return {detail: JSON.stringify({origin: performance.timeOrigin, responseEnd: Math.round(nav.responseEnd || 0),
        domInteractive: Math.round(nav.domInteractive || 0), dcl: Math.round(nav.domContentLoadedEventEnd || 0),
        ready: Math.round(performance.now()), calls, marks})};
  };
  const check = () => {
    if (done) return;
    const box = document.querySelector('textarea[aria-label="Message"]');
    if (!box || box.disabled) return;
    box.focus();
    if (document.activeElement !== box) return;
    done = true;
    observer.disconnect();
    document.dispatchEvent(new CustomEvent('velmo:ipc', {detail: JSON.stringify(
        {id: 'bench-ready', cmd: 'bench_chat_ready', args: detail()})}));
  };
  const observer = new MutationObserver(check);
  observer.observe(document, {childList: true, subtree: true, attributes: true});
})();)JS";

constexpr const char* kEmptyPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title></title></head><body></body></html>";

constexpr int kIdleSeconds = 10;

// What tests/run-session.sh sets for the tests and a user's session does not have.
constexpr const char* kTestSessionSettings[] = {"WEBKIT_DISABLE_COMPOSITING_MODE", "LIBGL_ALWAYS_SOFTWARE"};

// Set by --stay: the child prints its ready line and keeps running (memory is read from outside).
bool g_stay = false;

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

bool verbose() { return std::getenv("VELMO_BENCH_VERBOSE") != nullptr; }

// Wall-clock milliseconds, to set the page's time origin beside the child's own start.
double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}
double g_child_start_ms = 0;

bool have_real_ui() { return velmo::config::assets::find("/index.html") != nullptr; }

std::optional<velmo::shell::testing::ServedFile> bench_file(std::string_view path) {
  if (have_real_ui()) return std::nullopt;
  if (path == "/bench.js") return velmo::shell::testing::ServedFile{"text/javascript", kBenchScript};
  return velmo::shell::testing::ServedFile{"text/html", kBenchPage};
}

void report_ready() {
  std::printf("%s\n", kReadyLine);
  std::fflush(stdout);
  if (!g_stay) std::_Exit(0);
}

std::optional<velmo::shell::testing::ServedFile> chat_file(std::string_view path) {
  if (verbose())
    std::fprintf(stderr, "[chat child] %.0f ms: request %.*s\n", epoch_ms() - g_child_start_ms, static_cast<int>(path.size()),
                 path.data());
  if (path == kChatSeedPath)
    return velmo::shell::testing::ServedFile{
        "text/javascript", std::string("window.__velmoBenchDetail = ") + (verbose() ? "true" : "false") + ";\n" + kChatSeedScript};
  if (path != "/" && path != "/index.html") return std::nullopt;
  const velmo::config::assets::Asset* a = velmo::config::assets::find("/index.html");
  if (!a) return std::nullopt;
  std::string html = velmo::config::assets::decompress(*a).value();
  auto head = html.find("<head>");
  if (head != std::string::npos)
    html.insert(head + 6, std::string("<script src=\"") + kChatSeedPath + "\"></script>");
  return velmo::shell::testing::ServedFile{"text/html", std::move(html)};
}

// ---- child roles ----------------------------------------------------------------------------

int child_shell(int argc, char** argv) {
  velmo::config::AppContext ctx = velmo::config::build_app_context(*velmo::platform::real_platform().env).value();
  velmo::command::CommandTable table;
  velmo::app::register_all_commands(table);
  velmo::command::ManagedState state;
  velmo::shell::testing::Options opts;
  opts.unique = true;
  opts.setup = velmo::app::setup_hook(state, velmo::platform::real_platform());
  opts.page_source = bench_file;
  opts.on_settled = [](const std::string& label, const std::string&, bool) {
    if (label == "main") report_ready();
  };
  return velmo::shell::testing::run(argc > 0 ? 1 : 0, argv, ctx, table, state, velmo::platform::real_platform(), std::move(opts));
}

void bare_serve(WebKitURISchemeRequest* req, gpointer) {
  const char* p = webkit_uri_scheme_request_get_path(req);
  std::string path = p ? p : "/";
  std::string body, type;
  if (auto f = bench_file(path)) {
    body = f->body;
    type = f->content_type;
  } else if (const velmo::config::assets::Asset* a = velmo::config::assets::resolve(path)) {
    body = velmo::config::assets::decompress(*a).value();
    type = std::string(a->content_type);
  } else {
    type = "text/plain";
  }
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* s = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(req, s, static_cast<gint64>(body.size()), type.c_str());
  g_object_unref(s);
  g_bytes_unref(bytes);
}

int child_chat(int argc, char** argv) {
  velmo::config::AppContext ctx = velmo::config::build_app_context(*velmo::platform::real_platform().env).value();
  velmo::command::CommandTable table;
  velmo::app::register_all_commands(table);
  velmo::command::ManagedState state;
  if (verbose()) std::fprintf(stderr, "[chat child] %.0f ms: commands registered\n", epoch_ms() - g_child_start_ms);
  velmo::shell::testing::Options opts;
  opts.unique = true;
  opts.setup = [hook = velmo::app::setup_hook(state, velmo::platform::real_platform())](velmo::command::AppHandle& app, velmo::command::ShellHooks& shell) {
    if (verbose()) std::fprintf(stderr, "[chat child] %.0f ms: setup hook starts\n", epoch_ms() - g_child_start_ms);
    auto st = hook(app, shell);
    if (verbose()) std::fprintf(stderr, "[chat child] %.0f ms: setup hook done\n", epoch_ms() - g_child_start_ms);
    return st;
  };
  opts.page_source = chat_file;
  // With VELMO_BENCH_VERBOSE the page's timings (milliseconds from its time origin) come with the
  // ready call; they are printed beside the back end's own times from the child's start.
  table.sync(kChatReadyCommand, [](velmo::core::ArgReader& args, velmo::command::CallContext&) {
    if (auto d = args.opt_text("detail"))
      std::fprintf(stderr, "[chat child] page detail (child start at %.0f): %s\n", g_child_start_ms, d->c_str());
    return velmo::core::OJson(nullptr);
  });
  opts.on_ready = [](velmo::shell::testing::Control&) {
    if (verbose()) std::fprintf(stderr, "[chat child] %.0f ms: main window made\n", epoch_ms() - g_child_start_ms);
  };
  opts.on_settled = [](const std::string& label, const std::string& cmd, bool ok) {
    if (verbose())
      std::fprintf(stderr, "[chat child] %.0f ms: %s %s %s\n", epoch_ms() - g_child_start_ms, label.c_str(), cmd.c_str(),
                   ok ? "answered" : "rejected");
    if (label == "main" && cmd == kChatReadyCommand) report_ready();
  };
  return velmo::shell::testing::run(argc > 0 ? 1 : 0, argv, ctx, table, state, velmo::platform::real_platform(), std::move(opts));
}

// A bare WebKitGTK window showing an empty page: ready once the page has finished loading.
int child_empty(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (verbose()) std::fprintf(stderr, "[empty child] %.0f ms: gtk ready\n", epoch_ms() - g_child_start_ms);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer) {
                     if (verbose())
                       std::fprintf(stderr, "[empty child] %.0f ms: load event %d\n", epoch_ms() - g_child_start_ms,
                                    static_cast<int>(ev));
                     if (ev == WEBKIT_LOAD_FINISHED) report_ready();
                   }),
                   nullptr);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kEmptyPage, nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}

int child_bare(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(ctx, "velmo", bare_serve, nullptr, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm, "velmo");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "velmo");
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new_for_world(
      velmo::shell::kBridgeScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      velmo::shell::kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, velmo::shell::kBridgeHandler,
                                                                         velmo::shell::kBridgeWorld);
  g_signal_connect(ucm, "script-message-with-reply-received::velmo",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer) -> gboolean {
                     JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "null");
                     webkit_script_message_reply_return_value(reply, answer);
                     g_object_unref(answer);
                     report_ready();
                     return TRUE;
                   }),
                   nullptr);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "velmo://localhost/index.html");
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}

// ---- the parent -----------------------------------------------------------------------------

std::string g_self;
double g_mean_shell = 0, g_mean_bare = 0;

struct TreeMemory {
  long long pss = 0;  // proportional: shared pages divided among the processes that map them
  long long uss = 0;  // private pages only: what ending the tree would give back
};

// `root` and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream st(e.path() / "stat");
    std::string line;
    if (!std::getline(st, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[static_cast<pid_t>(std::stol(name))] = ppid;
  }
  std::vector<pid_t> tree;
  for (const auto& [pid, _] : parent) {
    pid_t p = pid;
    while (p > 1 && p != root) {
      auto it = parent.find(p);
      p = it == parent.end() ? 0 : it->second;
    }
    if (p == root) tree.push_back(pid);
  }
  return tree;
}

// The memory of `root` and every process below it, in bytes.
TreeMemory tree_memory(pid_t root) {
  TreeMemory total;
  for (pid_t pid : process_tree(root)) {
    std::ifstream sm("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string row, key;
    long long pss = 0, uss = 0;
    while (std::getline(sm, row)) {
      std::istringstream fields(row);
      long long kb = 0;
      if (!(fields >> key >> kb)) continue;
      if (key == "Pss:") pss = kb * 1024;
      if (key == "Private_Clean:" || key == "Private_Dirty:") uss += kb * 1024;
    }
    total.pss += pss;
    total.uss += uss;
    if (std::getenv("VELMO_BENCH_VERBOSE"))
      std::fprintf(stderr, "  pid %d under %d: PSS %lld kB, USS %lld kB\n", pid, root, pss / 1024, uss / 1024);
  }
  return total;
}

// Starts this program in `role` with fresh XDG folders; seconds until its ready line, or nullopt.
// With `pss`, the child stays, idles kIdleSeconds after its ready line and *pss receives the
// proportional memory of its whole process tree.
std::optional<double> time_child(const char* role, TreeMemory* mem = nullptr) {
  char tmpl[] = "/tmp/velmo-startup-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return std::nullopt;
  const std::string root = tmpl;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  std::fflush(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    for (const char* d : {"data", "config", "cache", "state", "run"}) {
      std::string p = root + "/" + d;
      mkdir(p.c_str(), 0700);
    }
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
    for (const char* test_only : kTestSessionSettings) unsetenv(test_only);
    std::string arg = std::string("--child=") + role;
    execl(g_self.c_str(), g_self.c_str(), arg.c_str(), mem ? "--stay" : static_cast<char*>(nullptr),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::optional<double> result;
  std::string got;
  pollfd pfd{out[0], POLLIN, 0};
  while (true) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    int left = kChildTimeoutMs - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    if (left <= 0 || poll(&pfd, 1, left) <= 0) break;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (got.find(kReadyLine) != std::string::npos) {
      result = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      break;
    }
  }
  if (result && mem) {
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    *mem = tree_memory(pid);
  }
  close(out[0]);
  // The web and network processes too, so none outlives its run and weighs on the next.
  const std::vector<pid_t> tree = process_tree(pid);
  for (pid_t p : tree) kill(p, SIGKILL);
  waitpid(pid, nullptr, 0);
  for (int i = 0; i < 100; ++i) {
    bool gone = true;
    for (pid_t p : tree) gone = gone && (p == pid || kill(p, 0) != 0);
    if (gone) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return result;
}

void run_startup(benchmark::State& state, const char* role, double* mean) {
  if (!have_display()) {
    state.SkipWithError("no DISPLAY: run under Xvfb");
    return;
  }
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    auto t = time_child(role);
    if (!t) {
      state.SkipWithError("the child did not answer its first call in time");
      return;
    }
    state.SetIterationTime(*t);
    total += *t;
    ++n;
  }
  if (n > 0) *mean = total / n;
  state.counters["real_ui"] = have_real_ui() ? 1 : 0;
}

void BM_StartupShell(benchmark::State& state) { run_startup(state, "shell", &g_mean_shell); }
void BM_StartupBareWebView(benchmark::State& state) { run_startup(state, "bare", &g_mean_bare); }

BENCHMARK(BM_StartupBareWebView)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StartupShell)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Per role: each run's seconds to ready, and each run's idle tree memory in bytes.
std::map<std::string, std::vector<double>> g_times, g_pss, g_uss;

double median(std::vector<double> v) { return velmo::bench::quantile(std::move(v), 0.5); }

// The chat role's values over the bare role's, pair by pair (the two of a pair ran in turns).
std::vector<double> pair_ratios(const std::vector<double>& chat, const std::vector<double>& bare) {
  std::vector<double> r;
  for (size_t i = 0; i < chat.size() && i < bare.size(); ++i)
    if (bare[i] > 0) r.push_back(chat[i] / bare[i]);
  return r;
}

// "1.27x (middle half 1.25-1.29, range 1.22-1.31)" of the per-pair ratios.
std::string ratio_spread(const std::vector<double>& chat, const std::vector<double>& bare) {
  const auto r = pair_ratios(chat, bare);
  using velmo::bench::quantile;
  char buf[160];
  std::snprintf(buf, sizeof buf, "%.2fx (middle half %.2f-%.2f, range %.2f-%.2f)", quantile(r, 0.5), quantile(r, 0.25),
                quantile(r, 0.75), quantile(r, 0), quantile(r, 1));
  return buf;
}

bool can_run_chat(benchmark::State& state) {
  if (!have_display()) {
    state.SkipWithError("no DISPLAY: run under Xvfb");
    return false;
  }
  if (!have_real_ui()) {
    state.SkipWithError("no embedded interface: build with -DVELMO_BUILD_UI=ON");
    return false;
  }
  return true;
}

// The two roles take turns within each iteration, so a change in the machine's load meets both
// alike; the iteration time is the chat screen's.
constexpr const char* kRoles[] = {"empty", "chat"};

void BM_ReadyChatVsBareEmptyPage(benchmark::State& state) {
  if (!can_run_chat(state)) return;
  for (auto _ : state) {
    for (const char* role : kRoles) {
      auto t = time_child(role);
      if (!t) {
        state.SkipWithError("a child was not ready in time");
        return;
      }
      g_times[role].push_back(*t);
    }
    state.SetIterationTime(g_times["chat"].back());
  }
  state.counters["chat_ms"] = median(g_times["chat"]) * 1000;
  state.counters["bare_ms"] = median(g_times["empty"]) * 1000;
}

void BM_IdleMemoryChatVsBareEmptyPage(benchmark::State& state) {
  if (!can_run_chat(state)) return;
  for (auto _ : state) {
    for (const char* role : kRoles) {
      TreeMemory mem;
      auto t = time_child(role, &mem);
      if (!t || mem.pss <= 0) {
        state.SkipWithError("a child was not ready in time");
        return;
      }
      g_pss[role].push_back(static_cast<double>(mem.pss));
      g_uss[role].push_back(static_cast<double>(mem.uss));
    }
    state.SetIterationTime(kIdleSeconds);
  }
  state.counters["chat_pss_MiB"] = median(g_pss["chat"]) / (1024 * 1024);
  state.counters["bare_pss_MiB"] = median(g_pss["empty"]) / (1024 * 1024);
}

BENCHMARK(BM_ReadyChatVsBareEmptyPage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_IdleMemoryChatVsBareEmptyPage)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(6);

}  // namespace

int main(int argc, char** argv) {
  g_child_start_ms = epoch_ms();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--child=shell") == 0) return child_shell(1, argv);
    if (std::strcmp(argv[i], "--child=bare") == 0) return child_bare(1, argv);
  }
  for (int i = 1; i < argc; ++i) g_stay = g_stay || std::strcmp(argv[i], "--stay") == 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--child=chat") == 0) return child_chat(1, argv);
    if (std::strcmp(argv[i], "--child=empty") == 0) return child_empty(1, argv);
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  g_self = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]);
  if (!have_display()) {
    std::printf("startup_bench: no DISPLAY, skipped (run under Xvfb)\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_mean_shell > 0 && g_mean_bare > 0)
    std::printf("startup ratio shell/bare: %.2f (shell %.0f ms, bare %.0f ms, page: %s)\n", g_mean_shell / g_mean_bare,
                g_mean_shell * 1000, g_mean_bare * 1000, have_real_ui() ? "embedded interface" : "bench page");
  const double chat_t = median(g_times["chat"]), empty_t = median(g_times["empty"]);
  if (chat_t > 0 && empty_t > 0)
    std::printf("interactive chat screen / bare window with an empty page, start (%zu pairs): %s "
                "(medians: chat %.0f ms, bare %.0f ms; goal <= 1.3x)\n",
                g_times["chat"].size(), ratio_spread(g_times["chat"], g_times["empty"]).c_str(), chat_t * 1000,
                empty_t * 1000);
  const double chat_m = median(g_pss["chat"]), empty_m = median(g_pss["empty"]);
  if (chat_m > 0 && empty_m > 0)
    std::printf("chat screen / bare window with an empty page, tree PSS after %d s idle (%zu pairs): %s "
                "(medians: chat %.1f MiB, bare %.1f MiB; goal <= 1.15x)\n",
                kIdleSeconds, g_pss["chat"].size(), ratio_spread(g_pss["chat"], g_pss["empty"]).c_str(),
                chat_m / (1024 * 1024), empty_m / (1024 * 1024));
  const double chat_u = median(g_uss["chat"]), empty_u = median(g_uss["empty"]);
  if (chat_u > 0 && empty_u > 0)
    std::printf("  the same as private memory (USS, unmoved by other processes sharing pages): %s "
                "(medians: chat %.1f MiB, bare %.1f MiB)\n",
                ratio_spread(g_uss["chat"], g_uss["empty"]).c_str(), chat_u / (1024 * 1024), empty_u / (1024 * 1024));
  return 0;
}
