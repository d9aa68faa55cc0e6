// The real window shell under Xvfb: pages from the page scheme, the command bridge with its origin
// and label rules, the page policy, menu forwarding, the summon shortcut, deep links from a second
// start, the asset scheme, windows that never leave the program's origin, synchronous commands off
// the window's thread, and a screenshot of the window.
//
// The shell runs once, in-process on this thread; a chain of steps drives it and records what the
// pages saw; the tests below check the record.
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "shell/menu.hpp"
#include "app/setup.hpp"
#include "overlay/overlay.hpp"
#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "platform/opener.hpp"
#include "platform/platform.hpp"
#include "shell/shell_testing.hpp"
#include "support/front_door_table.hpp"
#include "support/window_steps.hpp"
#include "support/wait.hpp"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace velmo::core;
using namespace velmo::command;

#undef None
#undef Bool
#undef Status

namespace velmo {
namespace {

using shell::testing::Control;
using testing::after_ms;
using testing::poll_page;
using Chain = testing::StepChain;

// The application's local data folder in this process's environment (the one the shell runs with).
std::string local_data_dir() { return paths::app_local_data_dir(*platform::real_platform().env); }

constexpr int kPollMs = 50;
constexpr int kLoadTimeoutMs = 60000;
constexpr int kEventTimeoutMs = 15000;
// How long a refused drop is given to reach the server anyway.
constexpr int kDropSettleMs = 2000;

// ---- the test pages ---------------------------------------------------------------------------

constexpr const char* kTestPage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>shell test</title>
<style nonce="__VELMO_STYLE_NONCE__">body { background: rgb(1, 2, 3); color: white; }</style>
<script>window.inlineRan = true;</script>
<script type="module" src="/__itest/app.js"></script>
</head><body><h1>Velmo shell test page</h1>FRAME</body></html>)HTML";

constexpr const char* kTestScript = R"JS(
window.__events = [];
document.addEventListener('velmo:event', (e) => window.__events.push(JSON.parse(e.detail)));
let next = 1;
const waiting = new Map();
document.addEventListener('velmo:ipc-reply', (e) => {
  const r = JSON.parse(e.detail);
  const w = waiting.get(r.id);
  if (w) { waiting.delete(r.id); w(r); }
});
window.invoke = (cmd, args) => new Promise((resolve) => {
  const id = next++;
  waiting.set(id, resolve);
  document.dispatchEvent(new CustomEvent('velmo:ipc', { detail: JSON.stringify({ id, cmd, args }) }));
});
window.__frameMessages = [];
window.addEventListener('message', (e) => window.__frameMessages.push(JSON.parse(e.data)));
document.dispatchEvent(new CustomEvent('velmo:ping'));
window.__native = document.documentElement.dataset.velmoNative === '1';
window.__first = null;
invoke('shell_itest_echo', { text: 'first' }).then((r) => { window.__first = r; });
)JS";

// Served from the loopback server: a page of another origin that tries the bridge.
constexpr const char* kForeignPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body>
<script>
window.__replies = [];
document.addEventListener('velmo:ipc-reply', (e) => {
  window.__replies.push(JSON.parse(e.detail));
  if (window.parent !== window) window.parent.postMessage(e.detail, '*');
});
const send = (id, cmd) => document.dispatchEvent(
  new CustomEvent('velmo:ipc', { detail: JSON.stringify({ id, cmd, args: {} }) }));
send(1, 'shell_itest_echo');
send(2, 'plugin:os|platform');
// Anything the program sends to pages would be passed up to the framing test page as id 0.
document.addEventListener('velmo:event', (e) => {
  if (window.parent !== window) window.parent.postMessage(JSON.stringify({ id: 0, heard: e.detail }), '*');
});
</script>foreign<iframe id="inner" src="INNER"></iframe></body></html>)HTML";

// A page of the program that a foreign frame holds: it must not run.
constexpr const char* kFramedPage = R"HTML(<!doctype html><html><head><meta charset="utf-8">
<script type="module" src="/__itest/framed.js"></script></head><body>framed program page</body></html>)HTML";
constexpr const char* kFramedScript = R"JS(
window.__framedRan = true;
window.__framedReply = null;
document.addEventListener('velmo:ipc-reply', (e) => { window.__framedReply = JSON.parse(e.detail); });
document.dispatchEvent(new CustomEvent('velmo:ipc', { detail: JSON.stringify({ id: 1, cmd: 'shell_itest_echo', args: {} }) }));
)JS";

constexpr const char* kOnePixelPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// ---- the record -------------------------------------------------------------------------------

struct Record {
  int rc = -1;
  std::map<std::string, Json> seen;  // name -> what a page answered
  std::vector<std::pair<std::string, std::string>> settled_main;  // cmd, ok/err from window main
  std::string screenshot;
  bool real_ui = false;
  std::string media_file, private_file;
  std::string picked_dir, picked_file;
  std::mutex mu;
  std::vector<std::string> opened_outside;
  std::vector<std::string> command_starts;
  int running = 0, most_running = 0;
};

Record& record() {
  static Record r;
  return r;
}

// ---- async helpers ----------------------------------------------------------------------------

// Calls one command from a page and records its reply under `name`.
std::function<void(std::function<void()>)> call_step(Control& c, std::string label, std::string name, std::string cmd,
                                                    Json args) {
  return [&c, label, name, cmd, args](std::function<void()> next) {
    std::string body = fmt::format("return await window.invoke({}, {});", dump_json(Json(cmd)), dump_json(args));
    poll_page(c, label, body, [](const Json& v) { return v.is_object(); }, kEventTimeoutMs, [name, next](Json v) {
      record().seen[name] = v;
      next();
    });
  };
}

void x_key_combo(const std::vector<KeySym>& keys) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  for (KeySym k : keys) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, CurrentTime);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) XTestFakeKeyEvent(d, XKeysymToKeycode(d, *it), False, CurrentTime);
  XFlush(d);
  XCloseDisplay(d);
}

void focus_x_window(unsigned long id) {
  Display* d = XOpenDisplay(nullptr);
  if (!d || id == 0) return;
  XSetInputFocus(d, id, RevertToParent, CurrentTime);
  XFlush(d);
  XCloseDisplay(d);
}

// ---- the run ----------------------------------------------------------------------------------

void run_scenario() {
  Record& rec = record();
  rec.real_ui = config::assets::find("/index.html") != nullptr;

  // A loopback server for the page of another origin.
  httplib::Server server;
  server.Get("/frame.html", [](const httplib::Request&, httplib::Response& res) {
    std::string page = kForeignPage;
    page.replace(page.find("INNER"), 5, std::string(config::kPageOrigin) + "/__itest/framed.html");
    res.set_content(page, "text/html");
  });
  std::atomic<int> drop_hits{0};
  server.Get("/dropped", [&drop_hits](const httplib::Request&, httplib::Response& res) {
    ++drop_hits;
    res.set_content("<!doctype html><title>dropped</title>dropped", "text/html");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread server_thread([&] { server.listen_after_bind(); });
  const std::string foreign = fmt::format("http://127.0.0.1:{}", port);

  // Test configuration: the foreign page may be framed by the test page.
  config::AppContext ctx = config::build_app_context(*platform::real_platform().env).value();
  const std::string frame_src = "frame-src 'self'";
  auto at = ctx.config.security.csp.find(frame_src);
  ASSERT_NE(at, std::string::npos);
  ctx.config.security.csp.insert(at + frame_src.size(), " " + foreign);

  CommandTable table;
  overlay::register_overlay_commands(table);
  table.sync("shell_itest_echo", [](ArgReader& a, CallContext&) -> OJson {
    auto t = a.opt_text("text");
    OJson o = OJson::object();
    o["echo"] = t ? *t : "";
    return o;
  });
  table.async("shell_itest_async", [](ArgReader& a, CallContext&) -> OJson {
    std::string t = a.text("text");
    auto f = Runtime::get().blocking([t] { return t + "!"; });
    return OJson(f.get());
  });
  // Synchronous commands: one that needs the window's thread to run meanwhile, one that records
  // the order and overlap of calls.
  auto enter = [&rec](std::string what) {
    std::lock_guard lock(rec.mu);
    rec.command_starts.push_back(std::move(what));
    rec.most_running = std::max(rec.most_running, ++rec.running);
  };
  auto leave = [&rec] {
    std::lock_guard lock(rec.mu);
    --rec.running;
  };
  table.sync("shell_itest_wait_ui", [enter, leave](ArgReader&, CallContext&) -> OJson {
    enter("wait");
    const bool on_ui = g_main_context_is_owner(g_main_context_default());
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 10,
        [](gpointer p) -> gboolean {
          (*static_cast<std::shared_ptr<std::promise<void>>*>(p))->set_value();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<std::promise<void>>(ran),
        [](gpointer p) { delete static_cast<std::shared_ptr<std::promise<void>>*>(p); });
    // Only a frozen window thread makes this wait run out.
    const bool ui_ran = done.wait_for(velmo::testing::kGenerousWait) == std::future_status::ready;
    leave();
    OJson o = OJson::object();
    o["ui_ran"] = ui_ran;
    o["on_ui"] = on_ui;
    return o;
  });
  table.sync("shell_itest_seq", [enter, leave](ArgReader& a, CallContext&) -> OJson {
    enter(std::to_string(a.i64("n")));
    leave();
    return nullptr;
  });
  testing::register_door_commands(table, std::make_shared<testing::DoorGate>());
  ManagedState state;

  // Files for the asset scheme: one inside the asset scope, one beside it.
  std::string media_dir = local_data_dir() + "/velmo-agent/media/images";
  g_mkdir_with_parents(media_dir.c_str(), 0700);
  gsize png_len = 0;
  guchar* png = g_base64_decode(kOnePixelPng, &png_len);
  rec.media_file = media_dir + "/dot.png";
  rec.private_file = local_data_dir() + "/private.png";
  for (const auto& f : {rec.media_file, rec.private_file})
    std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(png), static_cast<std::streamsize>(png_len));
  g_free(png);

  // A folder outside every scope, to be picked in the open dialog.
  char picked[] = "/tmp/velmo-picked-XXXXXX";
  ASSERT_NE(mkdtemp(picked), nullptr);
  rec.picked_dir = picked;
  rec.picked_file = rec.picked_dir + "/picked.txt";
  std::ofstream(rec.picked_file) << "picked-bytes";

  const std::string test_url = std::string(config::kPageOrigin) + "/__itest/index.html";
  shell::testing::Options opts;
  opts.unique = true;
  opts.setup = app::setup_hook(state, platform::real_platform());
  opts.on_summon = [](AppHandle& a) { overlay::toggle_overlay_window(a, platform::real_platform()); };
  opts.script_hashes = std::vector<std::string>{"'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"};
  opts.page_source = [&rec, foreign](std::string_view path) -> std::optional<shell::testing::ServedFile> {
    std::string page = kTestPage;
    page.replace(page.find("FRAME"), 5, "<iframe id=\"foreign\" src=\"" + foreign + "/frame.html\"></iframe>");
    if (path == "/__itest/index.html" || (!rec.real_ui && path == "/index.html"))
      return shell::testing::ServedFile{"text/html", page};
    if (path == "/__itest/app.js") return shell::testing::ServedFile{"text/javascript", kTestScript};
    if (path == "/__itest/framed.html") return shell::testing::ServedFile{"text/html", kFramedPage};
    if (path == "/__itest/framed.js") return shell::testing::ServedFile{"text/javascript", kFramedScript};
    return std::nullopt;
  };
  opts.on_settled = [&rec](const std::string& label, const std::string& cmd, bool ok) {
    if (label == "main") rec.settled_main.emplace_back(cmd, ok ? "ok" : "err");
  };

  Chain chain;
  opts.on_ready = [&](Control& c) {
    chain.c = &c;
    const std::string ready = "return window.__first !== undefined && window.__first !== null;";
    auto wait_ready = [&c, ready](std::string label, std::string name) {
      return [&c, ready, label, name](std::function<void()> next) {
        poll_page(c, label, "return window.__first;", [](const Json& v) { return v.is_object(); }, kLoadTimeoutMs,
             [name, next](Json v) {
               record().seen[name] = v;
               next();
             });
      };
    };
    // Test windows: the test page under another label, one labelled like main but in other case,
    // a hidden overlay, and a top-level page of another origin.
    c.open_window("probe", test_url, true);
    c.open_window("Main", test_url, true);
    c.open_window(config::kOverlayLabel, test_url, false);
    c.open_window("foreign", foreign + "/frame.html", true);
    if (!rec.real_ui) chain.steps.push_back(wait_ready("main", "main.first"));
    chain.steps.push_back(wait_ready("probe", "probe.first"));
    chain.steps.push_back(wait_ready("Main", "Main.first"));
    chain.steps.push_back(wait_ready(config::kOverlayLabel, "overlay.first"));
    if (rec.real_ui) {
      // The real interface in `main`: wait until one of its calls has been answered.
      chain.steps.push_back([&rec](std::function<void()> next) {
        auto deadline = g_get_monotonic_time() + gint64{kLoadTimeoutMs} * 1000;
        auto check = std::make_shared<std::function<void()>>();
        *check = [&rec, next, deadline, check] {
          for (auto& [cmd, ok] : rec.settled_main)
            if (ok == "ok") return next();
          if (g_get_monotonic_time() > deadline) return next();
          after_ms(kPollMs, [check] { (*check)(); });
        };
        (*check)();
      });
    }
    const std::string page = "probe";
    chain.steps.push_back([&c, page](std::function<void()> next) {
      c.run_js(page,
               "return {native: window.__native, inline: window.inlineRan === true,"
               " bg: getComputedStyle(document.body).backgroundColor,"
               " csp: (await fetch(location.href)).headers.get('content-security-policy'),"
               " csp2: (await fetch(location.href)).headers.get('content-security-policy')};",
               [next](bool ok, std::string text) {
                 auto p = parse_json(text);
                 record().seen["page"] = ok && p ? *p : Json(text);
                 next();
               });
    });
    // Own commands, plugin commands and refusals from the probe window (its label has no grant).
    chain.steps.push_back(call_step(c, page, "async", "shell_itest_async", Json{{"text", "later"}}));
    chain.steps.push_back(call_step(c, page, "unknown", "no_such_command", Json::object()));
    chain.steps.push_back(call_step(c, page, "bad_args", "shell_itest_async", Json::object()));
    chain.steps.push_back(call_step(c, page, "probe.platform", "plugin:os|platform", Json::object()));
    chain.steps.push_back(call_step(c, "Main", "Main.platform", "plugin:os|platform", Json::object()));
    chain.steps.push_back(call_step(c, config::kOverlayLabel, "overlay.platform", "plugin:os|platform", Json::object()));
    // Plugin commands from a window the table grants.
    const std::string granted = config::kOverlayLabel;
    const std::string data_file = local_data_dir() + "/shell-itest/note.txt";
    chain.steps.push_back(call_step(c, granted, "appdir", "plugin:path|resolve_directory", Json{{"directory", 15}}));
    chain.steps.push_back(call_step(c, granted, "mkdir", "plugin:fs|mkdir",
                                    Json{{"path", local_data_dir() + "/shell-itest"},
                                         {"options", {{"recursive", true}}}}));
    chain.steps.push_back(
        call_step(c, granted, "write", "plugin:fs|write_text_file", Json{{"path", data_file}, {"data", "written"}}));
    chain.steps.push_back(call_step(c, granted, "read", "plugin:fs|read_text_file", Json{{"path", data_file}}));
    chain.steps.push_back(call_step(c, granted, "forbidden", "plugin:fs|read_text_file", Json{{"path", "/etc/hostname"}}));
    // Links a page removes: the link goes, what it points to stays. Commands that would act on a
    // link otherwise are not offered to the pages.
    const std::string links = local_data_dir() + "/shell-itest-links";
    chain.steps.push_back([links](std::function<void()> next) {
      namespace fs = std::filesystem;
      fs::create_directories(links + "/proj/src");
      std::ofstream(links + "/real.txt") << "real";
      std::ofstream(links + "/proj/src/main.c") << "int main;";
      fs::create_symlink(links + "/real.txt", links + "/link.txt");
      fs::create_directory_symlink(links + "/proj", links + "/proj-link");
      next();
    });
    chain.steps.push_back(call_step(c, granted, "rm.link", "plugin:fs|remove", Json{{"path", links + "/link.txt"}}));
    chain.steps.push_back(call_step(c, granted, "rm.dirlink", "plugin:fs|remove",
                                    Json{{"path", links + "/proj-link"}, {"options", {{"recursive", true}}}}));
    chain.steps.push_back(call_step(c, granted, "rm.truncate", "plugin:fs|truncate",
                                    Json{{"path", links + "/real.txt"}, {"len", 0}}));
    chain.steps.push_back(call_step(c, granted, "rm.open", "plugin:fs|open",
                                    Json{{"path", links + "/real.txt"}, {"options", {{"truncate", true}, {"write", true}}}}));
    chain.steps.push_back([links](std::function<void()> next) {
      namespace fs = std::filesystem;
      std::ifstream real(links + "/real.txt");
      std::string content((std::istreambuf_iterator<char>(real)), std::istreambuf_iterator<char>());
      record().seen["rm.after"] = Json{{"link", fs::symlink_status(links + "/link.txt").type() != fs::file_type::not_found},
                                       {"dirlink", fs::symlink_status(links + "/proj-link").type() != fs::file_type::not_found},
                                       {"real", content},
                                       {"tree", fs::is_regular_file(links + "/proj/src/main.c")}};
      next();
    });
    chain.steps.push_back(call_step(c, granted, "rename", "plugin:fs|rename", Json{{"oldPath", data_file}, {"newPath", data_file + "2"}}));
    chain.steps.push_back(call_step(c, granted, "unoffered", "plugin:window|activity_name", Json::object()));
    chain.steps.push_back(call_step(c, granted, "version", "plugin:app|version", Json::object()));
    // The table every front end is driven with: sent at once, answered in call order.
    chain.steps.push_back([&c, granted](std::function<void()> next) {
      Json calls = Json::array();
      for (const auto& call : testing::door_order_table()) calls.push_back(Json::array({call.cmd, call.args}));
      const std::string body = fmt::format(
          "if (window.__door) return window.__doorResult || null; window.__door = true;"
          " const order = [], answers = [];"
          " Promise.all({}.map(([cmd, args], i) => window.invoke(cmd, args).then((r) => {{"
          "   order.push(i); answers[i] = r.ok ? {{ok: true, value: r.value}} : {{ok: false, error: r.error}}; }})))"
          " .then(() => {{ window.__doorResult = {{order, answers}}; }}); return null;",
          dump_json(calls));
      poll_page(c, granted, body, [](const Json& v) { return v.is_object(); }, kLoadTimeoutMs, [next](Json v) {
        record().seen["door"] = v;
        next();
      });
    });
    chain.steps.push_back(call_step(c, granted, "link.before", "plugin:deep-link|get_current", Json::object()));
    // Dialogs: answered here as a user would, through the dialog itself.
    chain.steps.push_back([](std::function<void()> next) {
      after_ms(700, [] {
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l; l = l->next) {
          if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
          char* text = nullptr;
          g_object_get(l->data, "text", &text, nullptr);
          record().seen["message.text"] = text ? text : "";
          g_free(text);
          gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_OK);
        }
        g_list_free(tops);
      });
      next();
    });
    chain.steps.push_back(call_step(c, granted, "message", "plugin:dialog|message",
                                    Json{{"message", "Proceed?"}, {"title", "Check"}, {"kind", "warning"},
                                         {"buttons", "OkCancel"}}));
    chain.steps.push_back(
        call_step(c, granted, "picked.before", "plugin:fs|read_text_file", Json{{"path", rec.picked_file}}));
    chain.steps.push_back([&rec](std::function<void()> next) {
      after_ms(700, [&rec] {
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l; l = l->next) {
          if (!GTK_IS_FILE_CHOOSER_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
          GtkWidget* dlg = GTK_WIDGET(l->data);
          gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), rec.picked_dir.c_str());
          // The chooser loads the folder before it counts as chosen.
          after_ms(700, [dlg] { gtk_dialog_response(GTK_DIALOG(dlg), GTK_RESPONSE_ACCEPT); });
        }
        g_list_free(tops);
      });
      next();
    });
    chain.steps.push_back(call_step(c, granted, "picked", "plugin:dialog|open",
                                    Json{{"options", {{"directory", true}, {"recursive", true}}}}));
    chain.steps.push_back(
        call_step(c, granted, "picked.after", "plugin:fs|read_text_file", Json{{"path", rec.picked_file}}));
    // The iframe of another origin inside the test page.
    chain.steps.push_back([&c, page](std::function<void()> next) {
      poll_page(c, page, "return window.__frameMessages;", [](const Json& v) { return v.is_array() && v.size() >= 2; },
           kEventTimeoutMs, [next](Json v) {
             record().seen["frame"] = v;
             next();
           });
    });
    // A window asked to open a page of another origin never shows it.
    chain.steps.push_back([&c](std::function<void()> next) {
      c.run_js("foreign", "return location.href;", [next](bool ok, std::string text) {
        record().seen["foreign.href"] = ok ? parse_json(text).value_or(Json(text)) : Json(nullptr);
        next();
      });
    });
    // A program page inside the foreign frame is stopped before its scripts run.
    chain.steps.push_back([&c, page](std::function<void()> next) {
      poll_page(c, page,
           "try { const f = frames[0] && frames[0][0]; if (!f || f.location.href === 'about:blank') return null;"
           " return {href: f.location.href, ran: f.__framedRan === true, reply: f.__framedReply || null,"
           " text: f.document.documentElement ? f.document.documentElement.textContent : ''};"
           " } catch (e) { return {error: String(e)}; }",
           [](const Json& v) { return v.is_object(); }, kEventTimeoutMs, [next](Json v) {
             // Time for a module script that was not stopped to run.
             after_ms(500, [next, v] {
               record().seen["framed"] = v;
               next();
             });
           });
    });
    chain.steps.push_back([&c, page](std::function<void()> next) {
      c.run_js(page, "const f = frames[0][0]; return {ran: f.__framedRan === true, reply: f.__framedReply || null};",
               [next](bool ok, std::string text) {
                 record().seen["framed.later"] = ok ? parse_json(text).value_or(Json(text)) : Json(text);
                 next();
               });
    });
    // A link or file dropped on the window: the view is asked to load it, and keeps the program's page.
    // The link is refused before its request leaves: the server (whose pages the test page frames)
    // never hears of it.
    chain.steps.push_back([&c, page](std::function<void()> next) {
      c.run_js(page, "window.__marker = 'kept'; window.__events = []; return true;",
               [next](bool, std::string) { next(); });
    });
    chain.steps.push_back([&c, &drop_hits, foreign, page](std::function<void()> next) {
      c.load_uri(page, foreign + "/dropped?secret=1");
      after_ms(kDropSettleMs, [&c, &drop_hits, page, next] {
        record().seen["drop.hits"] = drop_hits.load();
        c.run_js(page, "return {href: location.href, marker: window.__marker || null};",
                 [next](bool ok, std::string text) {
                   record().seen["drop"] = ok ? parse_json(text).value_or(Json(text)) : Json(text);
                   next();
                 });
      });
    });
    chain.steps.push_back([&c, &rec, page](std::function<void()> next) {
      c.load_uri(page, "file://" + rec.picked_file);
      after_ms(1000, [&c, page, next] {
        c.run_js(page, "return {href: location.href, marker: window.__marker || null};",
                 [next](bool ok, std::string text) {
                   record().seen["drop.file"] = ok ? parse_json(text).value_or(Json(text)) : Json(text);
                   next();
                 });
      });
    });
    // Events still reach the program's page after the refused drops, and not the foreign frame.
    chain.steps.push_back([&c, page](std::function<void()> next) {
      c.run_js(page, "window.__frameMessages = []; return true;", [&c, page, next](bool, std::string) {
        c.app().emit_all("itest:after-drop", OJson("secret"));
        poll_page(c, page, "return window.__events.map((e) => e.event);",
             [](const Json& v) { return v.is_array() && !v.empty(); }, kEventTimeoutMs, [&c, page, next](Json v) {
               record().seen["drop.events"] = v;
               after_ms(300, [&c, page, next] {
                 c.run_js(page, "return window.__frameMessages;", [next](bool ok, std::string text) {
                   record().seen["frame.heard"] = ok ? parse_json(text).value_or(Json(text)) : Json(text);
                   next();
                 });
               });
             });
      });
    });
    // Links leaving the program go to the default browser; the page stays.
    chain.steps.push_back([&c, &rec, foreign, page](std::function<void()> next) {
      std::string body = fmt::format(
          "const a = (href, target) => {{ const e = document.createElement('a'); e.href = href;"
          " if (target) e.target = target; document.body.appendChild(e); e.click(); }};"
          "a({0}); a({1}, '_blank'); a('file:///etc/hostname'); return true;",
          dump_json(Json(foreign + "/link.html")), dump_json(Json(foreign + "/blank.html")));
      c.run_js(page, body, [&c, &rec, page, next](bool, std::string) {
        after_ms(1000, [&c, &rec, page, next] {
          {
            std::lock_guard lock(rec.mu);
            record().seen["opened"] = Json(rec.opened_outside);
          }
          c.run_js(page, "return {href: location.href, marker: window.__marker || null};",
                   [next](bool ok, std::string text) {
                     record().seen["links.page"] = ok ? parse_json(text).value_or(Json(text)) : Json(text);
                     next();
                   });
        });
      });
    });
    // A slow synchronous command leaves the window's thread free; later ones answer in order.
    chain.steps.push_back([&c, page](std::function<void()> next) {
      poll_page(c, page,
           "if (window.__syncRun) return window.__syncResult || null; window.__syncRun = true;"
           " const w = window.invoke('shell_itest_wait_ui', {});"
           " const s = [1, 2, 3].map((n) => window.invoke('shell_itest_seq', {n}));"
           " Promise.all([w, ...s]).then((r) => { window.__syncResult = r; }); return null;",
           [](const Json& v) { return v.is_array(); }, kLoadTimeoutMs, [next](Json v) {
             record().seen["sync"] = v;
             next();
           });
    });
    // Window commands from the command thread reach the window.
    chain.steps.push_back(call_step(c, page, "overlay.show", "orvu_show_overlay", Json::object()));
    chain.steps.push_back([&c](std::function<void()> next) {
      record().seen["overlay.shown"] = *c.app().window(config::kOverlayLabel)->is_visible();
      next();
    });
    chain.steps.push_back(call_step(c, page, "overlay.hide", "orvu_hide_overlay", Json::object()));
    chain.steps.push_back([&c](std::function<void()> next) {
      record().seen["overlay.hidden"] = *c.app().window(config::kOverlayLabel)->is_visible();
      next();
    });
    // The asset scheme, inside and outside its scope.
    chain.steps.push_back([&c, &rec, page](std::function<void()> next) {
      std::string body = fmt::format(
          "const load = (p) => new Promise((res) => {{ const i = new Image();"
          " i.onload = () => res({{loaded: true, width: i.naturalWidth}}); i.onerror = () => res({{loaded: false}});"
          " i.src = 'asset://localhost/' + encodeURIComponent(p); }});"
          "return {{inside: await load({}), outside: await load({})}};",
          dump_json(Json(rec.media_file)), dump_json(Json(rec.private_file)));
      c.run_js(page, body, [next](bool ok, std::string text) {
        auto p = parse_json(text);
        record().seen["asset"] = ok && p ? *p : Json(text);
        next();
      });
    });
    // The on-device model folder: files of the data folder, typed; nothing outside it, no page fallback.
    chain.steps.push_back([&c, page](std::function<void()> next) {
      const std::string dir = paths::app_data_dir(*platform::real_platform().env) + "/models/m";
      g_mkdir_with_parents(dir.c_str(), 0700);
      std::ofstream(dir + "/config.json") << "{\"hidden_size\":4}";
      c.run_js(page,
               "const get = async (p) => { const r = await fetch(p);"
               " return [r.status, r.headers.get('content-type'), await r.text()]; };"
               "return {found: await get('/models/m/config.json'), missing: await get('/models/m/absent.json'),"
               " slash: await get('/models/m%2Fconfig.json'), up: await get('/models/m/..%2F..%2Fm/config.json')};",
               [next](bool ok, std::string text) {
                 auto p = parse_json(text);
                 record().seen["models"] = ok && p ? *p : Json(text);
                 next();
               });
    });
    // The real interface acts on menu items (a folder dialog, the updater, the log folder): this
    // scenario checks only their forwarding, so `main` shows the test page from here on.
    if (rec.real_ui) {
      chain.steps.push_back([&c, test_url](std::function<void()> next) {
        c.load_uri("main", test_url);
        next();
      });
      chain.steps.push_back(wait_ready("main", "main.test_page"));
    }
    // Menu items: every own id, as a click on the item would send it.
    chain.steps.push_back([&c](std::function<void()> next) {
      for (auto id : shell::menu::own_item_ids()) c.activate_action("menu", std::string(id));
      next();
    });
    chain.steps.push_back([&c, page](std::function<void()> next) {
      poll_page(c, page, "return window.__events.filter((e) => e.event.startsWith('menu:'));",
           [](const Json& v) { return v.is_array() && v.size() >= 24; }, kEventTimeoutMs, [next](Json v) {
             record().seen["menu.probe"] = v;
             next();
           });
    });
    chain.steps.push_back([&c](std::function<void()> next) {
      record().seen["accel.settings"] = Json(c.accels_for("app.menu::settings"));
      record().seen["accel.context_rail"] = Json(c.accels_for("app.menu::toggle_context_rail"));
      record().seen["accel.close_window"] = Json(c.accels_for("app.close-window"));
      next();
    });
    // The standard About item opens its panel with the menu's own version.
    chain.steps.push_back([&c](std::function<void()> next) {
      c.activate_action("about", std::nullopt);
      after_ms(300, [next] {
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l; l = l->next) {
          if (!GTK_IS_ABOUT_DIALOG(l->data)) continue;
          GtkAboutDialog* a = GTK_ABOUT_DIALOG(l->data);
          record().seen["about.name"] = gtk_about_dialog_get_program_name(a);
          record().seen["about.version"] = gtk_about_dialog_get_version(a);
          gtk_widget_destroy(GTK_WIDGET(a));
        }
        g_list_free(tops);
        next();
      });
    });
    // A real key press on the focused window reaches the page as the item's event.
    chain.steps.push_back([&c, page](std::function<void()> next) {
      c.run_js(page, "window.__events = []; return true;", [&c, next](bool, std::string) {
        focus_x_window(c.x11_window("probe"));
        after_ms(200, [next] {
          x_key_combo({XK_Control_L, XK_comma});
          next();
        });
      });
    });
    chain.steps.push_back([&c, page](std::function<void()> next) {
      poll_page(c, page, "return window.__events.filter((e) => e.event.startsWith('menu:'));",
           [](const Json& v) { return v.is_array() && !v.empty(); }, kEventTimeoutMs, [next](Json v) {
             record().seen["menu.key"] = v;
             next();
           });
    });
    // The standard Copy item copies the selection of the focused page.
    chain.steps.push_back([&c, page](std::function<void()> next) {
      c.run_js(page,
               "const t = document.createElement('textarea'); t.value = 'copy-me'; document.body.appendChild(t);"
               " t.focus(); t.select(); return document.activeElement === t;",
               [&c, next](bool, std::string) {
                 c.activate_action("copy", std::nullopt);
                 auto deadline = g_get_monotonic_time() + gint64{kEventTimeoutMs} * 1000;
                 auto check = std::make_shared<std::function<void()>>();
                 *check = [next, deadline, check] {
                   char* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
                   std::string got = text ? text : "";
                   g_free(text);
                   if (got == "copy-me" || g_get_monotonic_time() > deadline) {
                     record().seen["copied"] = got;
                     return next();
                   }
                   after_ms(kPollMs, [check] { (*check)(); });
                 };
                 (*check)();
               });
    });
    // The summon shortcut shows the hidden overlay, which hears about it; a second press hides it.
    chain.steps.push_back([&c](std::function<void()> next) {
      record().seen["overlay.visible.before"] = *c.app().window(config::kOverlayLabel)->is_visible();
      x_key_combo({XK_Control_L, XK_Alt_L, XK_space});
      next();
    });
    chain.steps.push_back([&c](std::function<void()> next) {
      poll_page(c, config::kOverlayLabel, "return window.__events.map((e) => e.event);",
           [](const Json& v) {
             if (!v.is_array()) return false;
             for (auto& e : v)
               if (e == "orvu:overlay-shown") return true;
             return false;
           },
           kEventTimeoutMs, [&c, next](Json v) {
             record().seen["overlay.events"] = v;
             record().seen["overlay.visible.after"] = *c.app().window(config::kOverlayLabel)->is_visible();
             x_key_combo({XK_Control_L, XK_Alt_L, XK_space});
             after_ms(500, [&c, next] {
               record().seen["overlay.visible.again"] = *c.app().window(config::kOverlayLabel)->is_visible();
               next();
             });
           });
    });
    // A second start of the program hands its link to this one and ends.
    chain.steps.push_back([](std::function<void()> next) {
      auto status = std::make_shared<int>(-1);
      std::thread([status, next] {
        pid_t pid = fork();
        if (pid == 0) {
          execl(VELMO_AGENT_BIN, VELMO_AGENT_BIN, "velmo://bind?token=abc&server=x", static_cast<char*>(nullptr));
          _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        g_idle_add_full(G_PRIORITY_DEFAULT,
                        [](gpointer p) -> gboolean {
                          auto* pair = static_cast<std::pair<int, std::function<void()>>*>(p);
                          record().seen["second.exit"] = pair->first;
                          pair->second();
                          return G_SOURCE_REMOVE;
                        },
                        std::make_unique<std::pair<int, std::function<void()>>>(code, next).release(),
                        [](gpointer p) {
                          std::unique_ptr<std::pair<int, std::function<void()>>>(
                              static_cast<std::pair<int, std::function<void()>>*>(p));
                        });
      }).detach();
    });
    chain.steps.push_back([&c, page](std::function<void()> next) {
      poll_page(c, page, "return window.__events.filter((e) => e.event === 'deep-link://new-url');",
           [](const Json& v) { return v.is_array() && !v.empty(); }, kEventTimeoutMs, [next](Json v) {
             record().seen["link.event"] = v;
             next();
           });
    });
    chain.steps.push_back(call_step(c, granted, "link.after", "plugin:deep-link|get_current", Json::object()));
    // A picture of the window for the record.
    chain.steps.push_back([&c, &rec](std::function<void()> next) {
      c.close_window("foreign");
      c.close_window("Main");
      const char* dir = std::getenv("VELMO_TEST_ARTIFACTS");
      std::string out = std::string(dir && *dir ? dir : "/tmp") + "/shell-window.png";
      after_ms(300, [out, &rec, next] {
        std::string cmd = "import -window root '" + out + "'";
        if (std::system(cmd.c_str()) == 0) rec.screenshot = out;
        next();
      });
    });
    // With `main` closed a menu choice is dropped: the marker sent after it arrives alone.
    chain.steps.push_back([&c, page](std::function<void()> next) {
      c.run_js(page, "window.__events = []; return true;", [&c, next](bool, std::string) {
        c.close_window("main");
        record().seen["main.gone"] = c.app().window("main") == nullptr;
        c.activate_action("menu", std::string("zoom_in"));
        c.app().emit_all("itest:marker", OJson(nullptr));
        next();
      });
    });
    chain.steps.push_back([&c, page](std::function<void()> next) {
      poll_page(c, page, "return window.__events.map((e) => e.event);",
           [](const Json& v) { return v.is_array() && !v.empty(); }, kEventTimeoutMs, [next](Json v) {
             record().seen["after.main.closed"] = v;
             next();
           });
    });
    chain.next();
  };

  std::string arg0 = "shell_window_itest";
  char* argv[] = {arg0.data(), nullptr};
  // The bundle's opener receives what would go to the default browser (links leaving the
  // program's origin); the file browser is the real one.
  struct OutsideRecorder : platform::Opener {
    explicit OutsideRecorder(Record& r) : rec(r) {}
    Status open_uri(const std::string& uri) override {
      std::lock_guard lock(rec.mu);
      rec.opened_outside.push_back(uri);
      return Status::ok();
    }
    Record& rec;
    std::shared_ptr<platform::Opener> real = platform::real_platform().opener;

   protected:
    Status show(const std::string& path) override { return real->reveal(path); }
  };
  platform::Platform bundle = platform::real_platform();
  bundle.opener = std::make_shared<OutsideRecorder>(rec);
  rec.rc = shell::testing::run(1, argv, ctx, table, state, bundle, std::move(opts));
  server.stop();
  server_thread.join();
  std::filesystem::remove_all(rec.picked_dir);
}

class DesktopShellWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run through tests/run-session.sh)";
    run_scenario();
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  }
  const Json& seen(const std::string& k) {
    static const Json kNull = nullptr;
    auto it = record().seen.find(k);
    return it == record().seen.end() ? kNull : it->second;
  }
};

TEST_F(DesktopShellWindow, RunEndsNormally) { EXPECT_EQ(record().rc, 0); }

TEST_F(DesktopShellWindow, PageLoadsAndItsFirstInvokeIsAnswered) {
  if (!record().real_ui) {
    ASSERT_TRUE(seen("main.first").is_object()) << seen("main.first");
    EXPECT_EQ(seen("main.first")["value"], Json({{"echo", "first"}}));
  } else {
    bool answered = false;
    for (auto& [cmd, ok] : record().settled_main) answered = answered || ok == "ok";
    EXPECT_TRUE(answered) << "the embedded interface in `main` had no call answered";
  }
  EXPECT_EQ(seen("probe.first")["ok"], true);
  EXPECT_EQ(seen("probe.first")["value"], Json({{"echo", "first"}}));
}

TEST_F(DesktopShellWindow, PagePolicyHoldsInTheWebView) {
  const Json& p = seen("page");
  ASSERT_TRUE(p.is_object()) << p;
  EXPECT_EQ(p["native"], true);
  EXPECT_EQ(p["inline"], false) << "an unhashed inline script ran";
  EXPECT_EQ(p["bg"], "rgb(1, 2, 3)") << "the nonce-carrying style was not applied";
  std::string csp = p["csp"].get<std::string>();
  EXPECT_NE(csp.find("'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"), std::string::npos);
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline' 'nonce-"), std::string::npos);
  EXPECT_NE(p["csp"], p["csp2"]) << "the style nonce must change with every serving";
}

TEST_F(DesktopShellWindow, OwnCommandsAnswerFromAnyWindowOfTheProgram) {
  EXPECT_EQ(seen("async")["value"], "later!");
  EXPECT_EQ(seen("unknown")["error"], "Command no_such_command not found");
  EXPECT_EQ(seen("bad_args")["error"],
            "invalid args `text` for command `shell_itest_async`: command shell_itest_async missing required key text");
  EXPECT_EQ(seen("Main.first")["value"], Json({{"echo", "first"}}));
}

TEST_F(DesktopShellWindow, PluginCommandsFollowTheWindowLabel) {
  EXPECT_EQ(seen("overlay.platform")["value"], "linux");
  EXPECT_EQ(seen("probe.platform")["error"], "Command plugin:os|platform not allowed by ACL");
  EXPECT_EQ(seen("Main.platform")["error"], "Command plugin:os|platform not allowed by ACL");
  EXPECT_EQ(seen("rename")["error"], "Command plugin:fs|rename not allowed by ACL");
  EXPECT_EQ(seen("unoffered")["error"], "plugin:window|activity_name is not supported on this platform");
  EXPECT_EQ(seen("version")["value"], "1.8.72");
}

TEST_F(DesktopShellWindow, FileCommandsStayInsideTheScope) {
  EXPECT_EQ(seen("appdir")["value"], local_data_dir());
  EXPECT_EQ(seen("mkdir")["ok"], true) << seen("mkdir");
  EXPECT_EQ(seen("write")["ok"], true) << seen("write");
  EXPECT_EQ(seen("read")["value"], "written");
  EXPECT_EQ(seen("forbidden")["error"], "forbidden path: /etc/hostname");
}

TEST_F(DesktopShellWindow, RemovingALinkRemovesOnlyTheLink) {
  EXPECT_EQ(seen("rm.link")["ok"], true) << seen("rm.link");
  EXPECT_EQ(seen("rm.dirlink")["ok"], true) << seen("rm.dirlink");
  EXPECT_EQ(seen("rm.truncate")["error"], "Command plugin:fs|truncate not allowed by ACL");
  EXPECT_EQ(seen("rm.open")["error"], "plugin:fs|open is not supported on this platform");
  EXPECT_EQ(seen("rm.after"), (Json{{"link", false}, {"dirlink", false}, {"real", "real"}, {"tree", true}}));
}

TEST_F(DesktopShellWindow, DialogsAnswerAndWidenTheFileScope) {
  EXPECT_EQ(seen("message.text"), "Check");
  EXPECT_EQ(seen("message")["value"], "Ok") << seen("message");
  EXPECT_EQ(seen("picked.before")["error"], "forbidden path: " + record().picked_file);
  EXPECT_EQ(seen("picked")["value"], record().picked_dir) << seen("picked");
  EXPECT_EQ(seen("picked.after")["value"], "picked-bytes") << seen("picked.after");
}

TEST_F(DesktopShellWindow, PagesOfAnotherOriginAreRefused) {
  std::map<int, std::string> frame;
  for (auto& m : seen("frame")) frame[m["id"].get<int>()] = m.value("error", "");
  EXPECT_EQ(frame[1], "Command shell_itest_echo not allowed by ACL") << seen("frame");
  EXPECT_EQ(frame[2], "Command plugin:os|platform not allowed by ACL");
}

TEST_F(DesktopShellWindow, WindowsNeverLeaveTheProgramsOrigin) {
  const std::string own = std::string(config::kPageOrigin) + "/__itest/index.html";
  // A window told to open a foreign page shows nothing of it.
  ASSERT_TRUE(seen("foreign.href").is_string()) << seen("foreign.href");
  EXPECT_EQ(seen("foreign.href").get<std::string>().find("127.0.0.1"), std::string::npos) << seen("foreign.href");
  // Dropped link (never requested) and dropped file: the same document stays.
  EXPECT_EQ(seen("drop.hits"), 0);
  EXPECT_EQ(seen("drop"), Json({{"href", own}, {"marker", "kept"}}));
  EXPECT_EQ(seen("drop.file"), Json({{"href", own}, {"marker", "kept"}}));
  // Links: http(s) ones go to the default browser (never a file), the page stays.
  std::vector<std::string> opened;
  for (auto& u : seen("opened")) opened.push_back(u.get<std::string>());
  ASSERT_EQ(opened.size(), 2u) << seen("opened");
  EXPECT_NE(opened[0].find("/link.html"), std::string::npos);
  EXPECT_NE(opened[1].find("/blank.html"), std::string::npos);
  EXPECT_EQ(seen("links.page"), Json({{"href", own}, {"marker", "kept"}}));
}

TEST_F(DesktopShellWindow, EventsReachOnlyTheProgramsDocuments) {
  EXPECT_EQ(seen("drop.events"), Json({"itest:after-drop"}));
  EXPECT_EQ(seen("frame.heard"), Json::array()) << "a foreign frame heard an event";
}

TEST_F(DesktopShellWindow, ProgramPagesRefuseToRunInAForeignFrame) {
  const Json& f = seen("framed");
  ASSERT_TRUE(f.is_object()) << f;
  ASSERT_FALSE(f.contains("error")) << f;
  EXPECT_EQ(f["href"], std::string(config::kPageOrigin) + "/__itest/framed.html");
  EXPECT_EQ(f["ran"], false) << f;
  EXPECT_EQ(f["text"].get<std::string>().find("framed program page"), std::string::npos) << f;
  EXPECT_EQ(seen("framed.later")["ran"], false);
  EXPECT_EQ(seen("framed.later")["reply"], nullptr);
}

TEST_F(DesktopShellWindow, SyncCommandsRunOffTheWindowThreadInOrder) {
  const Json& r = seen("sync");
  ASSERT_TRUE(r.is_array()) << r;
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0]["value"], Json({{"ui_ran", true}, {"on_ui", false}})) << r;
  std::lock_guard lock(record().mu);
  std::vector<std::string> order;
  for (auto& s : record().command_starts)
    if (s == "wait" || s == "1" || s == "2" || s == "3") order.push_back(s);
  EXPECT_EQ(order, (std::vector<std::string>{"wait", "1", "2", "3"}));
  EXPECT_EQ(record().most_running, 1);
}

TEST_F(DesktopShellWindow, UnknownNamesAndBuiltInCallsKeepTheirPlaceAsInTheOtherModes) {
  const Json& d = seen("door");
  ASSERT_TRUE(d.is_object()) << d;
  const auto calls = testing::door_order_table();
  std::vector<size_t> order;
  for (const auto& i : d["order"]) {
    const size_t n = i.get<size_t>();
    if (!calls[n].answer.is_null()) order.push_back(n);
  }
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6})) << d;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].answer.is_null()) continue;
    EXPECT_EQ(d["answers"][i], calls[i].answer) << calls[i].cmd;
  }
}

TEST_F(DesktopShellWindow, WindowCommandsFromTheCommandThreadReachTheWindow) {
  EXPECT_EQ(seen("overlay.show")["ok"], true) << seen("overlay.show");
  EXPECT_EQ(seen("overlay.shown"), true);
  EXPECT_EQ(seen("overlay.hide")["ok"], true) << seen("overlay.hide");
  EXPECT_EQ(seen("overlay.hidden"), false);
}

TEST_F(DesktopShellWindow, AssetSchemeServesOnlyTheAssetScope) {
  const Json& a = seen("asset");
  ASSERT_TRUE(a.is_object()) << a;
  EXPECT_EQ(a["inside"]["loaded"], true);
  EXPECT_EQ(a["inside"]["width"], 1);
  EXPECT_EQ(a["outside"]["loaded"], false);
}

TEST_F(DesktopShellWindow, PageSchemeServesTheModelFolder) {
  const Json& m = seen("models");
  ASSERT_TRUE(m.is_object()) << m;
  EXPECT_EQ(m["found"], Json::parse(R"([200, "application/json", "{\"hidden_size\":4}"])"));
  EXPECT_EQ(m["missing"][0], 404);
  EXPECT_EQ(m["slash"][0], 403);
  EXPECT_EQ(m["up"][0], 403);
}

TEST_F(DesktopShellWindow, EveryMenuItemReachesThePages) {
  std::set<std::string> got;
  for (auto& e : seen("menu.probe")) {
    EXPECT_TRUE(e["payload"].is_null()) << e;
    got.insert(e["event"].get<std::string>());
  }
  for (auto id : shell::menu::own_item_ids()) EXPECT_TRUE(got.count("menu:" + std::string(id))) << id;
  EXPECT_EQ(got.size(), 24u);
  // GTK writes the Control key as <Primary>.
  EXPECT_EQ(seen("accel.settings"), Json({"<Primary>comma"}));
  EXPECT_EQ(seen("accel.context_rail"), Json({"<Primary><Alt>backslash"}));
  EXPECT_EQ(seen("accel.close_window"), Json({"<Primary><Shift>w"}));
}

TEST_F(DesktopShellWindow, StandardItemsDoTheirWork) {
  EXPECT_EQ(seen("about.name"), "Velmo Agent");
  EXPECT_EQ(seen("about.version"), "1.6.0");
  EXPECT_EQ(seen("copied"), "copy-me");
}

TEST_F(DesktopShellWindow, MenuChoicesAreDroppedOnceMainIsClosed) {
  EXPECT_EQ(seen("main.gone"), true);
  EXPECT_EQ(seen("after.main.closed"), Json({"itest:marker"}));
}

TEST_F(DesktopShellWindow, ControlCommaSendsSettings) {
  ASSERT_TRUE(seen("menu.key").is_array()) << seen("menu.key");
  ASSERT_FALSE(seen("menu.key").empty());
  EXPECT_EQ(seen("menu.key")[0]["event"], "menu:settings");
}

TEST_F(DesktopShellWindow, SummonShortcutTogglesTheOverlay) {
  EXPECT_EQ(seen("overlay.visible.before"), false);
  EXPECT_EQ(seen("overlay.visible.after"), true);
  EXPECT_EQ(seen("overlay.visible.again"), false);
  std::vector<std::string> names;
  for (auto& e : seen("overlay.events")) names.push_back(e.get<std::string>());
  auto shown = std::find(names.begin(), names.end(), "orvu:overlay-shown");
  ASSERT_NE(shown, names.end());
  EXPECT_NE(std::find(shown, names.end(), "orvu:foreground"), names.end());
}

TEST_F(DesktopShellWindow, SecondStartHandsItsLinkOver) {
  EXPECT_EQ(seen("link.before")["value"], nullptr);
  EXPECT_EQ(seen("second.exit"), 0);
  ASSERT_FALSE(seen("link.event").empty()) << seen("link.event");
  EXPECT_EQ(seen("link.event")[0]["payload"], Json({"velmo://bind?token=abc&server=x"}));
  EXPECT_EQ(seen("link.after")["value"], Json({"velmo://bind?token=abc&server=x"}));
}

TEST_F(DesktopShellWindow, ScreenshotWritten) {
  ASSERT_FALSE(record().screenshot.empty());
  struct stat st{};
  ASSERT_EQ(stat(record().screenshot.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 1000);
}

}  // namespace
}  // namespace velmo
