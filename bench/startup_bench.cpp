// Start-up time of the desktop window to its page's first answered call, beside a bare WebKitGTK
// window that loads the same page and answers the same call with nothing else around it.
//
// Each iteration starts a fresh process (this program in a child role) with fresh XDG folders and
// measures the time from the start to the line the child prints when its page's first call has
// been answered. Needs an X display (run under Xvfb); without one the benchmarks are skipped.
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
#include <optional>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/setup.hpp"
#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "shell/bridge_script.hpp"
#include "shell/shell_testing.hpp"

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

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

bool have_real_ui() { return velmo::assets::find("/index.html") != nullptr; }

std::optional<velmo::shell::testing::ServedFile> bench_file(std::string_view path) {
  if (have_real_ui()) return std::nullopt;
  if (path == "/bench.js") return velmo::shell::testing::ServedFile{"text/javascript", kBenchScript};
  return velmo::shell::testing::ServedFile{"text/html", kBenchPage};
}

[[noreturn]] void report_ready() {
  std::printf("%s\n", kReadyLine);
  std::fflush(stdout);
  std::_Exit(0);
}

// ---- child roles ----------------------------------------------------------------------------

int child_shell(int argc, char** argv) {
  velmo::AppContext ctx = velmo::build_app_context();
  velmo::CommandTable table;
  velmo::register_all_commands(table);
  velmo::ManagedState state;
  velmo::shell::testing::Options opts;
  opts.unique = true;
  opts.setup = velmo::setup_app;
  opts.page_source = bench_file;
  opts.on_settled = [](const std::string& label, const std::string&, bool) {
    if (label == "main") report_ready();
  };
  return velmo::shell::testing::run(argc > 0 ? 1 : 0, argv, ctx, table, state, std::move(opts));
}

void bare_serve(WebKitURISchemeRequest* req, gpointer) {
  const char* p = webkit_uri_scheme_request_get_path(req);
  std::string path = p ? p : "/";
  std::string body, type;
  if (auto f = bench_file(path)) {
    body = f->body;
    type = f->content_type;
  } else if (const velmo::assets::Asset* a = velmo::assets::resolve(path)) {
    body = velmo::assets::decompress(*a);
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

// Starts this program in `role` with fresh XDG folders; seconds until its ready line, or nullopt.
std::optional<double> time_child(const char* role) {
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
    std::string arg = std::string("--child=") + role;
    execl(g_self.c_str(), g_self.c_str(), arg.c_str(), static_cast<char*>(nullptr));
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
  close(out[0]);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(root);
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

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--child=shell") == 0) return child_shell(1, argv);
    if (std::strcmp(argv[i], "--child=bare") == 0) return child_bare(1, argv);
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
  return 0;
}
