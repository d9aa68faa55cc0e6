// The chat end to end in the program's real window under Xvfb, with the real embedded interface, a
// model server faked on 127.0.0.1 and the account service faked on 127.0.0.1: sign-in through the
// browser step, the first run choosing a local model server by its base address, a streamed answer,
// approval cards (approved, rejected, stopped by the kill switch), a turn cancelled mid-stream, the
// turn found again in memory, an ambient task opening a turn, and the chats after a restart of the
// program on the same data folders, where Find and the file dialog are used from the keyboard. The
// page is driven by role and accessible name; pictures of each state, light and dark, go to
// $VELMO_TEST_ARTIFACTS.
//
// Each run of the program is a child process (forked before any GTK or GLib thread exists), so the
// second run is a real restart: a new process reading what the first one left in the data folders.
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app_driver/ax_search.hpp"
#include "auth/fake_account_service.hpp"
#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "core/glib_ptr.hpp"
#include "platform/accessibility.hpp"
#include "platform/platform.hpp"
#include "shell/menu.hpp"
#include "support/fake_model_server.hpp"
#include "support/wait.hpp"
#include "support/window_steps.hpp"

#include <X11/keysym.h>

using namespace velmo::core;

namespace velmo {
namespace {

namespace fs = std::filesystem;
using shell::testing::Control;
using testing::after_ms;
using testing::FakeModelServer;
using testing::Step;
using testing::StepChain;

constexpr int kLoadTimeoutMs = 60000;
// What a step waits for comes soon; only a fault reaches the shared generous limit.
constexpr int kWaitMs = static_cast<int>(testing::kGenerousWait.count());
constexpr int kStepTimeoutMs = kWaitMs;
constexpr const char* kHelperPid = "VELMO_CHAT_AX_PID";
constexpr const char* kHelperRequest = "VELMO_CHAT_AX_REQUEST";
constexpr const char* kHelperOut = "VELMO_CHAT_AX_OUT";
constexpr const char* kWindow = "main";
constexpr const char* kModel = "fake-model";
constexpr const char* kQuestion = "How do I move our staging cluster onto kubernetes?";
constexpr const char* kStory = "Tell me a very long story";
constexpr const char* kEmail = "u@example.test";
constexpr const char* kLocalKey = "sk-local";
constexpr const char* kUndone = "Undone: the file this wrote was deleted.";
constexpr const char* kMessageFocused =
    "const m = A.get('textbox', 'Message'); return m && document.activeElement === m ? true : null;";
constexpr const char* kDigest =
    R"({"turn_gist":"Asked how to move staging onto kubernetes","user_gist":"user asked how to move the staging cluster onto kubernetes","mentions":[{"name":"kubernetes","kind":"tool"}],"relations":[]})";

// ---- the page, by role and accessible name ---------------------------------------------------
// A small reading of the accessibility tree: an element's role (explicit or implied by its tag)
// and its accessible name (aria-labelledby, aria-label, its label, else its text for roles named
// by their content). Only elements that are shown count.
constexpr const char* kAx = R"JS(
const A = {
  role(el) {
    const r = el.getAttribute('role');
    if (r) return r.split(' ')[0];
    const t = el.tagName.toLowerCase();
    if (t === 'button') return 'button';
    if (t === 'a' && el.hasAttribute('href')) return 'link';
    if (t === 'textarea') return 'textbox';
    if (t === 'input') {
      const ty = (el.getAttribute('type') || 'text').toLowerCase();
      if (['text', 'password', 'search', 'url', 'email'].includes(ty)) return 'textbox';
      if (ty === 'checkbox') return 'checkbox';
      if (ty === 'button' || ty === 'submit') return 'button';
      return null;
    }
    if (t === 'nav') return 'navigation';
    if (t === 'main') return 'main';
    if (t === 'section' && (el.hasAttribute('aria-label') || el.hasAttribute('aria-labelledby'))) return 'region';
    if (/^h[1-6]$/.test(t)) return 'heading';
    if (t === 'dd') return 'definition';
    if (t === 'li') return 'listitem';
    if (t === 'ol' || t === 'ul') return 'list';
    if (t === 'select') return 'combobox';
    return null;
  },
  text(el) { return (el.textContent || '').replace(/\s+/g, ' ').trim(); },
  name(el) {
    const by = el.getAttribute('aria-labelledby');
    if (by) return by.split(/\s+/).map((id) => A.text(document.getElementById(id) || document.createElement('i'))).join(' ').trim();
    if (el.hasAttribute('aria-label')) return el.getAttribute('aria-label').trim();
    if (el.id) {
      const l = document.querySelector(`label[for="${CSS.escape(el.id)}"]`);
      if (l) return A.text(l);
    }
    if (['button', 'link', 'heading', 'switch', 'tab', 'menuitem', 'option', 'definition', 'listitem'].includes(A.role(el))) return A.text(el);
    return el.getAttribute('title') || '';
  },
  shown(el) { return !el.closest('[hidden],[aria-hidden="true"]') && el.getClientRects().length > 0; },
  all(role, name, within) {
    return [...(within || document).querySelectorAll('*')].filter((e) => A.role(e) === role && A.shown(e) &&
      (name === undefined || (name instanceof RegExp ? name.test(A.name(e)) : A.name(e) === name)));
  },
  get(role, name, within) { return A.all(role, name, within)[0] || null; },
  last(role, name, within) { return A.all(role, name, within).at(-1) || null; },
  fill(el, v) {
    const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, v);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  },
  key(el, key) {
    el.focus();
    el.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
  },
  log() { return A.get('log', 'Conversation'); },
  logHas(s) { const l = A.log(); return !!l && l.textContent.includes(s); },
};
)JS";

// ---- what the runs saw -----------------------------------------------------------------------
struct Record : testing::WindowRecord {
  Json to_json() const {
    Json j = {{"rc", rc}, {"real_ui", real_ui}, {"seen", Json::object()}, {"shots", Json::object()}};
    for (const auto& [k, v] : seen) j["seen"][k] = v;
    for (const auto& [k, v] : shots) j["shots"][k] = v;
    return j;
  }
};

Record& record() {
  static Record r;
  return r;
}

// A folder both runs share: the files the model asks to write, the fake browser's record.
std::string& work_dir() {
  static std::string d;
  return d;
}

// The home folder both runs see: a folder of the test's own, where the file dialogs open.
std::string home_dir() { return work_dir() + "/home"; }

// ---- the model server ------------------------------------------------------------------------
struct Call {
  std::string id, name;
  Json args;
};
struct Reply {
  std::vector<std::string> text;
  std::vector<Call> calls;
  bool hold = false;  // send the text, then wait for the client to close
  int delay_ms = 15;
  // Send this many text pieces, then wait for the test's release before the rest (-1: no wait).
  int release_after = -1;
};

// Streamed requests take the next scripted reply; one-shot requests (the model test, the memory
// digest) get fixed answers; the model list names one model.
class ModelScript {
 public:
  void push(Reply r) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(r));
  }

  FakeModelServer::Script answer(const FakeModelServer::Request& req) {
    using S = FakeModelServer;
    if (req.method == "GET" && req.path == "/v1/models")
      return {S::head(200, "application/json"),
              S::write(fmt::format(R"({{"object":"list","data":[{{"id":"{}","object":"model"}}]}})", kModel))};
    if (req.method != "POST" || req.path != "/v1/chat/completions")
      return {S::head(404, "application/json"), S::write(R"({"error":"not here"})")};
    auto body = parse_json(req.body).value_or(Json::object());
    if (!body.is_object() || body.value("stream", false) != true) {
      const std::string content = req.body.find("memory digest agent") != std::string::npos
                                      ? std::string("```json\n") + kDigest + "\n```"
                                      : std::string("OK");
      Json out = {{"choices", Json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}})}};
      return {S::head(200, "application/json"), S::write(out.dump())};
    }
    Reply r;
    {
      std::lock_guard lk(mu_);
      if (!queue_.empty()) {
        r = std::move(queue_.front());
        queue_.pop_front();
      } else {
        r.text = {"(nothing scripted)"};
      }
    }
    auto ev = [](const Json& delta, const Json& finish = nullptr) {
      Json choice = {{"index", 0}, {"delta", delta}};
      if (!finish.is_null()) choice["finish_reason"] = finish;
      return S::write("data: " + Json({{"choices", Json::array({choice})}}).dump() + "\n\n");
    };
    const auto pause = S::pause(std::chrono::milliseconds(r.delay_ms));
    S::Script s{S::head(200), ev({{"role", "assistant"}})};
    for (size_t i = 0; i < r.text.size(); ++i) {
      if (static_cast<int>(i) == r.release_after) s.push_back(S::wait_for_release());
      s.push_back(pause);
      s.push_back(ev({{"content", r.text[i]}}));
    }
    if (r.hold) {
      s.push_back(S::wait_for_close());
      return s;
    }
    for (size_t i = 0; i < r.calls.size(); ++i) {
      const Call& c = r.calls[i];
      const std::string args = c.args.dump();
      // Cut between two characters: each half is sent as JSON text of its own.
      size_t half = (args.size() + 1) / 2;
      while (half > 0 && half < args.size() && (static_cast<unsigned char>(args[half]) & 0xC0) == 0x80) --half;
      s.push_back(ev({{"tool_calls", Json::array({{{"index", i}, {"id", c.id}, {"type", "function"},
                                                  {"function", {{"name", c.name}, {"arguments", ""}}}}})}}));
      s.push_back(ev({{"tool_calls", Json::array({{{"index", i}, {"function", {{"arguments", args.substr(0, half)}}}}})}}));
      s.push_back(ev({{"tool_calls", Json::array({{{"index", i}, {"function", {{"arguments", args.substr(half)}}}}})}}));
    }
    s.push_back(ev(Json::object(), r.calls.empty() ? "stop" : "tool_calls"));
    s.push_back(S::write(S::openai_done()));
    return s;
  }

 private:
  std::mutex mu_;
  std::deque<Reply> queue_;
};

// What the model server was sent, in short: each streamed request's tools, tool results and
// authorization header, so the tests can check what the model was told.
Json streamed_requests(FakeModelServer& server) {
  Json out = Json::array();
  for (const auto& req : server.requests()) {
    auto body = parse_json(req.body);
    if (!body || !body->is_object() || body->value("stream", false) != true) continue;
    Json tools = Json::array(), results = Json::object();
    if (body->contains("tools") && (*body)["tools"].is_array())
      for (const auto& t : (*body)["tools"]) tools.push_back(t["function"].value("name", ""));
    if (body->contains("messages") && (*body)["messages"].is_array())
      for (const auto& m : (*body)["messages"])
        if (m.value("role", "") == "tool") results[m.value("tool_call_id", "")] = m.value("content", "");
    out.push_back({{"path", req.path}, {"tools", tools}, {"results", results},
                   {"authorization", req.header("authorization")}});
  }
  return out;
}

// ---- steps -----------------------------------------------------------------------------------
// The steps on the `main` window, with the page-side helpers `A` and `ipc`, kept in the record.
testing::PageSteps on(Control& c) {
  return {.c = &c, .window = kWindow, .seen = &record().seen, .shots = &record().shots,
          .prelude = std::string(kAx) + testing::kIpcPrelude, .log = "[chat]", .timeout_ms = kStepTimeoutMs,
          .shot_delay_ms = 400};
}

// A C++ check polled on the window's thread until it holds or the time runs out.
Step wait_until(std::string name, std::function<Json()> probe, int timeout_ms = kStepTimeoutMs) {
  return [name, probe, timeout_ms](std::function<void()> next) {
    const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
    auto attempt = std::make_shared<std::function<void()>>();
    *attempt = [name, probe, deadline, next, attempt] {
      Json v = probe();
      if ((!v.is_null() && v != Json(false)) || g_get_monotonic_time() > deadline) {
        record().seen[name] = v;
        return next();
      }
      after_ms(50, [attempt] { (*attempt)(); });
    };
    (*attempt)();
  };
}

Step run(std::function<void()> fn) {
  return [fn](std::function<void()> next) {
    fn();
    next();
  };
}

// Pictures light and dark; the page gets 400 ms to follow each change of appearance.
void shots(StepChain& chain, Control& c, const std::string& name) {
  for (bool dark : {false, true}) {
    chain.steps.push_back(testing::appearance(dark, 400));
    chain.steps.push_back(on(c).shot(fmt::format("chat-window-{}-{}", name, dark ? "dark" : "light")));
  }
  chain.steps.push_back(testing::appearance(false, 400));
}

std::string js(const std::string& s) { return dump_json(Json(s)); }

// Types `text` into the composer and sends it with Enter, as a person would.
void send(StepChain& chain, Control& c, const std::string& name, const std::string& text) {
  chain.steps.push_back(on(c).act(name + ".fill", fmt::format("A.fill(A.get('textbox', 'Message'), {}); return true;", js(text))));
  chain.steps.push_back(on(c).act(name + ".enter", "A.key(A.get('textbox', 'Message'), 'Enter'); return true;"));
}

// The last approval card's text once it shows `want` in its status.
std::string card_with_status(const std::string& want) {
  return fmt::format(
      "const card = A.last('region', 'file_write'); if (!card) return null;"
      " const st = A.get('status', undefined, card); return st && A.text(st) === {} ? A.text(card) : null;",
      js(want));
}

bool exists(const std::string& p) { return fs::exists(p); }
std::string read_file(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- the first run ---------------------------------------------------------------------------
struct FirstRunFakes {
  ModelScript script;
  FakeModelServer model{[this](const FakeModelServer::Request& r) { return script.answer(r); }};
  testing::FakeAccountService account;
};

void sign_in_steps(StepChain& chain, Control& c) {
  // The first-run screen loads on its own after the frame: its choices are pressed once they show.
  chain.steps.push_back(on(c).wait_for("signin.choose", "const b = A.get('button', 'Sign in'); if (b) b.click(); return !!b;"));
  chain.steps.push_back(on(c).wait_for("signin.button", "const b = A.get('button', 'Sign in with the browser'); if (b) b.click(); return !!b;"));
  // The fake browser records the address; the test plays the browser's return to the loopback
  // callback with a code, as the account's page would.
  auto url = std::make_shared<std::string>();
  chain.steps.push_back(wait_until("signin.opened", [url]() -> Json {
    *url = read_file(work_dir() + "/opened");
    return url->empty() ? Json(nullptr) : Json(*url);
  }));
  chain.steps.push_back(on(c).wait_for("signin.code", "const c = document.querySelector('.velmo-binding-code'); return c ? A.name(c) : null;"));
  chain.steps.push_back(on(c).shot("chat-window-signin-waiting-light"));
  chain.steps.push_back([url](std::function<void()> next) {
    std::smatch port, state;
    if (std::regex_search(*url, port, std::regex("[?&]port=([0-9]+)")) &&
        std::regex_search(*url, state, std::regex("[?&]state=([^&]+)"))) {
      int p = std::stoi(port[1]);
      std::string target = "/cb?code=THE-CODE&state=" + state[1].str();
      std::thread([p, target] {
        httplib::Client cli("127.0.0.1", p);
        cli.set_read_timeout(10, 0);
        auto r = cli.Get(target);
        std::fprintf(stderr, "[chat] callback answered %d\n", r ? r->status : -1);
      }).detach();
    }
    next();
  });
  chain.steps.push_back(on(c).wait_for("signin.done",
      fmt::format("const s = A.all('status').map(A.text).find((t) => t.startsWith('Signed in')); return s || null;")));
  shots(chain, c, "signed-in");
}

void first_run_steps(StepChain& chain, Control& c, FirstRunFakes& f) {
  chain.steps.push_back(on(c).wait_for("frame",
      "return document.documentElement.dataset.velmoNative === '1' && A.get('navigation', 'Screens')"
      " && A.get('heading', 'Welcome to Velmo Agent') ? {w: innerWidth, h: innerHeight} : null;",
      kLoadTimeoutMs));
  sign_in_steps(chain, c);

  chain.steps.push_back(on(c).wait_for("local.choose", "const b = A.get('button', 'Use a local model server'); if (b) b.click(); return !!b;"));
  chain.steps.push_back(on(c).wait_for("local.base", fmt::format(
      "const b = A.get('textbox', 'Base address'); if (!b) return null; A.fill(b, {}); return b.value;",
      js(f.model.url("/v1")))));
  // The key is optional for a server on this machine; one is given so the memory digest, which
  // asks for one on any server but Ollama's usual address, runs too.
  chain.steps.push_back(on(c).act("local.key", fmt::format("A.fill(A.get('textbox', 'API key (optional)'), {}); return true;", js(kLocalKey))));
  chain.steps.push_back(on(c).act("local.look", "A.get('button', 'Look for models').click(); return true;"));
  chain.steps.push_back(on(c).wait_for("local.found",
      "const s = A.all('status').map(A.text).find((t) => / found\\.$/.test(t));"
      " return s ? {status: s, model: A.get('textbox', 'Model').value} : null;"));
  shots(chain, c, "first-run-local");
  chain.steps.push_back(on(c).act("local.use", "A.get('button', 'Use this model').click(); return true;"));
  chain.steps.push_back(on(c).wait_for("chat.ready",
      "return A.get('textbox', 'Message') && A.get('navigation', 'Chats') ? A.text(document.querySelector('#velmo-screen-title')) : null;",
      kWaitMs));
  // The first keys typed after the first run go into the message box.
  chain.steps.push_back(on(c).wait_for("chat.focus", kMessageFocused));
}

// Keys pressed on the keyboard, and text typed (see below).
Step keys(Control& c, std::vector<unsigned long> syms, bool focus_window = true);
Step type_text(Control& c, std::string text, bool focus_window = true);

// ---- the chat --------------------------------------------------------------------------------
void chat_steps(StepChain& chain, Control& c, FirstRunFakes& f) {
  const std::string dir = work_dir();

  // A question, answered as it streams.
  // The last piece waits until the test has seen the rest, however slow the machine.
  chain.steps.push_back(run([&f] { f.script.push({{"Move staging ", "with **helm** charts", ", one service at a time."}, {}, false, 15, 2}); }));
  send(chain, c, "ask", kQuestion);
  chain.steps.push_back(on(c).wait_for("ask.streaming",
      "return A.logHas('with helm charts') && A.get('button', 'Stop') && !A.logHas('one service at a time') ? true : null;"));
  shots(chain, c, "streaming");
  chain.steps.push_back(run([&f] { f.model.release(); }));
  chain.steps.push_back(on(c).wait_for("ask.done",
      "return A.logHas('one service at a time.') && A.get('button', 'Send') ? A.text(A.log()) : null;"));
  shots(chain, c, "answer");

  // The answered turn is in memory.
  chain.steps.push_back(on(c).wait_for("recall",
      "const r = await ipc('memory_recall', {query: 'kubernetes', k: 5});"
      " const t = r.ok && r.value && (r.value.turns || []).find((x) => x.surface === 'chat'); return t || null;",
      kWaitMs));
  chain.steps.push_back(on(c).act("recall.raw", "return await ipc('memory_recall', {query: 'kubernetes', k: 5});"));

  // A reply that asks to write a file becomes a card; Approve writes it.
  const std::string notes = dir + "/notes.txt";
  chain.steps.push_back(run([&f, notes] {
    f.script.push({{"I will write the file."}, {{"call_w1", "file_write", {{"path", notes}, {"content", "hello from the chat\n"}}}}});
    f.script.push({{"The file is written."}});
  }));
  send(chain, c, "write", "Put a greeting into notes.txt");
  chain.steps.push_back(on(c).wait_for("write.card", card_with_status("Waiting for your approval")));
  chain.steps.push_back(wait_until("write.before", [notes] { return Json(exists(notes)); }, 0));
  shots(chain, c, "card");
  chain.steps.push_back(on(c).act("write.approve", "A.get('button', 'Approve', A.last('region', 'file_write')).click(); return true;"));
  chain.steps.push_back(on(c).wait_for("write.journal",
      "const j = A.last('region', 'file_write').querySelector('[aria-label=\"Journal row\"]');"
      " return j && A.logHas('The file is written.') ? A.all('definition', undefined, j).map(A.text) : null;"));
  chain.steps.push_back(wait_until("write.file", [notes] { return Json(read_file(notes)); }));
  shots(chain, c, "card-done");

  // Undo asks first, then deletes the file the approved write made and the card says so.
  chain.steps.push_back(on(c).act("undo.click", "A.get('button', 'Undo', A.last('region', 'file_write')).click(); return true;"));
  chain.steps.push_back(on(c).wait_for("undo.ask",
      "const d = A.get('dialog'); const b = d && A.get('button', 'Undo', d); if (!b) return null; const t = A.name(d); b.click(); return t;"));
  chain.steps.push_back(on(c).wait_for("undo.done", fmt::format(
      "return A.all('status', undefined, A.last('region', 'file_write')).map(A.text).find((t) => t === {}) || null;", js(kUndone))));
  chain.steps.push_back(wait_until("undo.file", [notes] { return Json(!exists(notes)); }));

  // Reject writes nothing.
  const std::string rejected = dir + "/rejected.txt";
  chain.steps.push_back(run([&f, rejected] {
    f.script.push({{}, {{"call_r1", "file_write", {{"path", rejected}, {"content", "nope"}}}}});
    f.script.push({{"Understood, I left it."}});
  }));
  send(chain, c, "reject", "Write rejected.txt");
  chain.steps.push_back(on(c).wait_for("reject.card", card_with_status("Waiting for your approval")));
  chain.steps.push_back(on(c).act("reject.reason",
      "A.fill(A.get('textbox', 'Reason for rejecting (optional)', A.last('region', 'file_write')), 'wrong folder'); return true;"));
  chain.steps.push_back(on(c).act("reject.click", "A.get('button', 'Reject', A.last('region', 'file_write')).click(); return true;"));
  chain.steps.push_back(on(c).wait_for("reject.done",
      "return A.logHas('Understood, I left it.') ? A.text(A.last('region', 'file_write')) : null;"));
  chain.steps.push_back(wait_until("reject.file", [rejected] { return Json(exists(rejected)); }, 0));

  // A named pipe where the model wants to write held the window in open() while the chat read it
  // for a preview: the card comes up, says there is no file to compare, and the page's own read of
  // the pipe is refused at once.
  const std::string pipe = std::string(std::getenv("XDG_DATA_HOME")) + "/io.tandu.velmo-agent/preview-pipe";
  chain.steps.push_back(run([&f, pipe] {
    fs::create_directories(fs::path(pipe).parent_path());
    ::mkfifo(pipe.c_str(), 0600);
    f.script.push({{}, {{"call_p1", "file_write", {{"path", pipe}, {"content", "x"}}}}});
    f.script.push({{"I left the pipe alone."}});
  }));
  send(chain, c, "pipe", "Write into the pipe");
  chain.steps.push_back(on(c).wait_for("pipe.card", card_with_status("Waiting for your approval")));
  chain.steps.push_back(on(c).act("pipe.read", fmt::format("return await ipc('plugin:fs|read_text_file', {{path: {}}});", js(pipe))));
  chain.steps.push_back(on(c).act("pipe.reject", "A.get('button', 'Reject', A.last('region', 'file_write')).click(); return true;"));
  chain.steps.push_back(on(c).wait_for("pipe.done", "return A.logHas('I left the pipe alone.') ? true : null;"));

  // A line break inside an argument hid a second command behind a harmless echo: the card shows
  // each argument as its own item with the break marked, and what it showed is what runs.
  const std::string hidden = dir + "/hidden-second-command";
  chain.steps.push_back(run([&f, hidden] {
    f.script.push({{}, {{"call_c1", "run_command", {{"program", "sh"}, {"args", {"-c", "echo tidy notes\ntouch " + hidden}}}}}});
    f.script.push({{"Your notes are tidy."}});
  }));
  send(chain, c, "shown", "Tidy my notes");
  chain.steps.push_back(on(c).wait_for("shown.card",
      "const card = A.last('region', 'run_command'); const l = card && A.get('list', 'Arguments', card);"
      " return l ? {items: A.all('listitem', undefined, l).map((i) => i.innerText), card: card.innerText} : null;"));
  chain.steps.push_back(wait_until("shown.before", [hidden] { return Json(exists(hidden)); }, 0));
  shots(chain, c, "command-card");
  chain.steps.push_back(on(c).act("shown.approve", "A.get('button', 'Approve', A.last('region', 'run_command')).click(); return true;"));
  chain.steps.push_back(on(c).wait_for("shown.journal",
      "const j = A.last('region', 'run_command').querySelector('[aria-label=\"Journal row\"]');"
      " return j && A.logHas('Your notes are tidy.') ? A.all('definition', undefined, j).map((d) => d.innerText) : null;"));
  chain.steps.push_back(wait_until("shown.ran", [hidden] { return Json(exists(hidden)); }));

  // A grapheme joiner, a variation selector, a Mongolian free variation selector and a Hangul filler
  // drew as nothing: the card writes each out, with the warning line.
  chain.steps.push_back(run([&f, dir] {
    f.script.push({{}, {{"call_h1", "run_command", {{"program", "touch\u034F"}, {"args", {dir + "/notes\u034F.txt", "x\uFE0F", "y\u180B", "\u3164"}}}}}});
    f.script.push({{"Left as it is."}});
  }));
  send(chain, c, "hidden", "Make my notes file");
  chain.steps.push_back(on(c).wait_for("hidden.card",
      "const card = A.last('region', 'run_command'); const l = card && A.get('list', 'Arguments', card);"
      " const items = l ? A.all('listitem', undefined, l).map((i) => i.innerText) : [];"
      " return items.length === 4 ? {items, card: card.innerText} : null;"));
  chain.steps.push_back(on(c).act("hidden.reject", "A.get('button', 'Reject', A.last('region', 'run_command')).click(); return true;"));
  chain.steps.push_back(on(c).wait_for("hidden.done", "return A.logHas('Left as it is.') ? true : null;"));
  chain.steps.push_back(wait_until("hidden.file", [dir] { return Json(exists(dir + "/notes\u034F.txt")); }, 0));

  // Right-to-left names swapped places on a card, a value's tail was never drawn and a tall card
  // put its warning far above Approve: one card with all three, read where it is drawn.
  chain.steps.push_back(run([&f, dir] {
    Json args = Json::array({"-c", "cp -f " + dir + "/חדש.txt " + dir + "/ישן.txt"});
    std::string zw;
    for (int i = 0; i < 1001; ++i) zw += "​";
    args.push_back(zw + " ; touch evil");
    // Right-to-left punctuation (geresh) around the names it moves carried their boxes along.
    args.push_back("mv \u05F3draft\u05F3 \u05F3final\u05F3");
    for (int n = 1; n <= 118; ++n) args.push_back(fmt::format("note-{:03}.txt", n));
    f.script.push({{}, {{"call_d1", "run_command", {{"program", "sh"}, {"args", args}}}}});
    f.script.push({{"Nothing copied."}});
  }));
  send(chain, c, "drawn", "Copy the new notes over the old ones");
  chain.steps.push_back(on(c).wait_for("drawn.card",
      "const card = A.last('region', 'run_command'); const l = card && A.get('list', 'Arguments', card);"
      " const items = l ? A.all('listitem', undefined, l) : []; const approve = card && A.get('button', 'Approve', card);"
      " if (items.length !== 122 || !approve) return null;"
      " const r = (e) => { const b = e.getBoundingClientRect(); return {x: b.x, y: b.y, right: b.right, bottom: b.bottom, height: b.height}; };"
      " const a = r(approve); if (a.y < 0 || a.bottom > window.innerHeight) return null;"
      " const wordsIn = (item) => [...item.querySelectorAll('.velmo-word')].map((w) => ({text: w.textContent, ...r(w)}));"
      " const inOrder = (words) => words.every((b, i) => { if (!i) return true; const p = words[i - 1];"
      "   return Math.abs(p.y - b.y) < p.height / 2 ? b.x >= p.right - 0.5 : b.y >= p.bottom - 1; });"
      " const words = wordsIn(items[1]); const order = inOrder(words); const punct = wordsIn(items[3]);"
      " const near = card.querySelector('.velmo-approval-warning.is-near');"
      " const tail = [...items[2].querySelectorAll('.velmo-shown')].pop();"
      " return {words: words.map((w) => w.text), order, punct: punct.map((w) => w.text), punctOrder: inOrder(punct),"
      "   tail: items[2].innerText, tailBox: r(tail), near: r(near), nearText: near.innerText,"
      "   approve: a, view: window.innerHeight, card: r(card)};"));
  shots(chain, c, "drawn-card");
  chain.steps.push_back(on(c).act("drawn.reject", "A.get('button', 'Reject', A.last('region', 'run_command')).click(); return true;"));
  chain.steps.push_back(on(c).wait_for("drawn.done", "return A.logHas('Nothing copied.') ? true : null;"));

  // With the kill switch on, the waiting action is refused and its card says so.
  const std::string killed = dir + "/killed.txt";
  chain.steps.push_back(run([&f, killed] {
    f.script.push({{}, {{"call_k1", "file_write", {{"path", killed}, {"content", "x"}}}}});
  }));
  send(chain, c, "kill", "Write killed.txt");
  chain.steps.push_back(on(c).wait_for("kill.card", card_with_status("Waiting for your approval")));
  chain.steps.push_back(on(c).act("kill.on", "A.get('switch', 'Kill switch').click(); return true;"));
  chain.steps.push_back(on(c).wait_for("kill.stopped", card_with_status("Stopped by the kill switch")));
  chain.steps.push_back(on(c).wait_for("kill.alert",
      "const a = A.all('alert').map(A.text).find((t) => t.includes('kill switch is on')); return a || null;"));
  chain.steps.push_back(on(c).act("kill.approve_left",
      "const card = A.last('region', 'file_write'); return A.get('button', 'Approve', card) ? 'still offered' : 'gone';"));
  chain.steps.push_back(on(c).act("kill.backend", "return await ipc('orvu_is_killed', {});"));
  shots(chain, c, "kill-switch");
  chain.steps.push_back(on(c).act("kill.off", "A.get('switch', 'Kill switch').click(); return true;"));
  chain.steps.push_back(on(c).wait_for("kill.cleared",
      "return A.get('switch', 'Kill switch').getAttribute('aria-checked') === 'false' && !A.all('alert').some((a) => A.text(a).includes('kill switch is on'));"));
  chain.steps.push_back(wait_until("kill.file", [killed] { return Json(exists(killed)); }, 0));

  // A turn cancelled mid-stream closes the model server's connection.
  auto closed_before = std::make_shared<int>(0);
  chain.steps.push_back(run([&f, closed_before] {
    *closed_before = f.model.clients_closed();
    f.script.push({{"Once upon a time "}, {}, true});
  }));
  send(chain, c, "cancel", kStory);
  chain.steps.push_back(on(c).wait_for("cancel.streaming", "return A.logHas('Once upon a time') && !!A.get('button', 'Stop');"));
  chain.steps.push_back(on(c).act("cancel.escape", "A.key(A.get('textbox', 'Message'), 'Escape'); return true;"));
  chain.steps.push_back(wait_until("cancel.closed", [&f, closed_before] { return Json(f.model.clients_closed() > *closed_before); }));
  chain.steps.push_back(on(c).wait_for("cancel.stopped",
      "const notes = [...A.log().querySelectorAll('.velmo-done-note')].map(A.text);"
      " return notes.includes('Stopped.') && A.get('button', 'Send') ? true : null;"));
  // The view has followed the conversation to its last line.
  chain.steps.push_back(on(c).wait_for("cancel.at_end",
      "const l = A.log(); const below = l.scrollHeight - l.scrollTop - l.clientHeight; return below < 4 ? below : null;"));
  shots(chain, c, "cancelled");

  // After Stop, Regenerate and Escape while editing the keys typed next go to the message box, not
  // to the page's body. The control is pressed as a click would: it has the focus first.
  auto typed_into_box = [&](const std::string& step, const std::string& key) {
    chain.steps.push_back(on(c).wait_for(step + ".focus", kMessageFocused));
    chain.steps.push_back(type_text(c, key));
    chain.steps.push_back(on(c).wait_for(step + ".typed", fmt::format(
        "const m = A.get('textbox', 'Message'); if (m.value !== {}) return null; A.fill(m, ''); return true;", js(key))));
  };
  chain.steps.push_back(run([&f] { f.script.push({{"Twice upon a time "}, {}, true}); }));
  send(chain, c, "stop", kStory);
  chain.steps.push_back(on(c).wait_for("stop.streaming", "return A.logHas('Twice upon a time') && !!A.get('button', 'Stop');"));
  chain.steps.push_back(on(c).act("stop.press", "const b = A.get('button', 'Stop'); b.focus(); b.click(); return true;"));
  chain.steps.push_back(on(c).wait_for("stop.stopped", "return A.get('button', 'Send') ? true : null;"));
  typed_into_box("stop", "s");
  chain.steps.push_back(run([&f] { f.script.push({{"Told again."}}); }));
  chain.steps.push_back(on(c).act("regen.press",
      "const b = A.all('button', 'Regenerate answer', A.log()).pop(); b.focus(); b.click(); return true;"));
  typed_into_box("regen", "r");
  chain.steps.push_back(on(c).wait_for("regen.done", "return A.logHas('Told again.') && A.all('button', 'Edit message', A.log()).length ? true : null;"));
  chain.steps.push_back(on(c).act("edit.open", "const b = A.all('button', 'Edit message', A.log()).pop(); b.focus(); b.click(); return true;"));
  chain.steps.push_back(on(c).wait_for("edit.box",
      "const e = A.get('textbox', 'Edited question'); return e && document.activeElement === e ? true : null;"));
  chain.steps.push_back(keys(c, {XK_Escape}));
  typed_into_box("edit", "e");

  // A fired ambient task opens a turn in a chat of its own.
  chain.steps.push_back(run([&f, &c] {
    f.script.push({{"Nightly notes are ready."}});
    OJson task = OJson::parse(
        R"({"id":"nightly","name":"Nightly notes","trigger_kind":"cron","trigger_spec":"0 17 * * *","enabled":true,"last_run_ts":null,"runs_total":0})");
    task["action_spec"] = R"({"kind":"chat","prompt":"Write the nightly notes"})";
    c.app().emit_all("orvu:ambient-fire", task);
  }));
  chain.steps.push_back(on(c).wait_for("ambient.chat",
      "const b = A.get('button', 'Nightly notes', A.get('navigation', 'Chats')); if (b) b.click(); return !!b;"));
  chain.steps.push_back(on(c).wait_for("ambient.turn",
      "return A.logHas('Nightly notes are ready.') && A.logHas('Write the nightly notes') ? A.text(A.log()) : null;"));
  shots(chain, c, "ambient");

  chain.steps.push_back(on(c).act("titles",
      "return A.all('listitem', undefined, A.get('navigation', 'Chats')).map(A.text);"));
  chain.steps.push_back(run([&f] { record().seen["model.streamed"] = streamed_requests(f.model); }));
}

// ---- the window itself, as the keyboard and a screen reader meet it -------------------------
// The colour of Find's current match (find.css), and how far a drawn pixel may stray from it.
constexpr unsigned kMatchColour = 0xf5c542;
constexpr int kMatchTolerance = 12;
constexpr long kMarkedPixels = 20;  // more than a stray pixel: the match's box is hundreds

// Keys pressed on the keyboard: with `focus_window` the main window is given the focus first (as a
// click on it would), without it they go wherever the focus is.
Step keys(Control& c, std::vector<unsigned long> syms, bool focus_window) {
  return [&c, syms, focus_window](std::function<void()> next) {
    testing::press_keys(focus_window ? c.x11_window(kWindow) : 0, syms);
    next();
  };
}

// Types `text` (lower-case letters) key by key, into the main window or, without
// `focus_window`, wherever the focus is.
Step type_text(Control& c, std::string text, bool focus_window) {
  return [&c, text, focus_window](std::function<void()> next) {
    for (char ch : text) testing::press_keys(focus_window ? c.x11_window(kWindow) : 0, {static_cast<unsigned long>(ch)});
    next();
  };
}

// The pixels of the main window in the match's colour, as the screen shows them.
long screen_marks(Control& c) { return testing::count_screen_pixels(c.x11_window(kWindow), kMatchColour, kMatchTolerance); }

// The file dialog open over the window, if any.
GtkFileChooser* open_file_dialog() {
  GtkFileChooser* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l && !found; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_FILE_CHOOSER(l->data);
  g_list_free(tops);
  return found;
}

// Waits for the file dialog to show a folder and keeps it (null when none was shown: a dialog on
// "Recent" shows none). The folder is read once the dialog has loaded it, a moment after it shows.
Step dialog_folder(std::string name) {
  return wait_until(name, []() -> Json {
    GtkFileChooser* d = open_file_dialog();
    GCharPtr folder(d ? gtk_file_chooser_get_current_folder(d) : nullptr);
    return folder ? Json(folder.get()) : Json(nullptr);
  }, kWaitMs);
}

// Runs the helper test in a child process with `request` ({op: "focus", role, name}) and keeps
// what it wrote under `key` ({"error": ...} when it could not run). The window's process answers
// the accessibility calls on its own thread, which must stay free meanwhile.
Step atspi_step(const std::string& key, Json request) {
  return [key, request = std::move(request)](std::function<void()> next) {
    std::fprintf(stderr, "[chat] atspi %s\n", key.c_str());
    testing::run_atspi_helper("ChatAtspiHelper.Run", {kHelperPid, kHelperRequest, kHelperOut}, request,
                              fmt::format("{}/ax-{}.json", work_dir(), key), [key, next](Json answer) {
                                record().seen[key] = std::move(answer);
                                next();
                              });
  };
}

// ---- after the restart -----------------------------------------------------------------------
void restart_steps(StepChain& chain, Control& c) {
  chain.steps.push_back(on(c).wait_for("restart.chat",
      "return document.documentElement.dataset.velmoNative === '1' && A.get('textbox', 'Message') && A.get('navigation', 'Chats')"
      " ? A.text(document.querySelector('#velmo-screen-title')) : null;",
      kLoadTimeoutMs));
  chain.steps.push_back(on(c).wait_for("restart.titles",
      "const l = A.all('listitem', undefined, A.get('navigation', 'Chats')).map(A.text); return l.length ? l : null;"));
  chain.steps.push_back(on(c).wait_for("restart.open", fmt::format(
      "const b = A.get('button', {}, A.get('navigation', 'Chats')); if (b) b.click(); return !!b;", js(kQuestion))));
  chain.steps.push_back(on(c).wait_for("restart.transcript", fmt::format(
      "const l = A.log(); if (!l || !A.logHas({})) return null;"
      " l.scrollTop = 0; await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
      " const j = [...l.querySelectorAll('[aria-label=\"Journal row\"]')].map(A.text);"
      " return A.logHas({}) && A.logHas('one service at a time.') && j.length ? {{journal: j}} : null;",
      js(kStory), js(kQuestion))));
  chain.steps.push_back(on(c).act("restart.account",
      "const s = A.all('status').map(A.text); return s;"));
  shots(chain, c, "restored");

  // Find marks its match on the screen; Escape takes the mark away, and what is typed next goes
  // into the message box.
  chain.steps.push_back(wait_until("find.before", [&c] { return Json(screen_marks(c)); }, 0));
  chain.steps.push_back(keys(c, {XK_Control_L, XK_f}));
  chain.steps.push_back(on(c).wait_for("find.open",
      "const f = A.get('textbox', 'Find in chat'); return !!f && document.activeElement === f;", kWaitMs));
  chain.steps.push_back(type_text(c, "helm"));
  chain.steps.push_back(on(c).wait_for("find.found",
      "const st = A.get('status', undefined, A.get('search', 'Find in chat')); return st && /^1 of/.test(A.text(st)) ? A.text(st) : null;",
      kWaitMs));
  chain.steps.push_back(wait_until("find.marked", [&c] {
    const long before = record().seen["find.before"].get<long>();
    const long n = screen_marks(c);
    return n > before + kMarkedPixels ? Json(n) : Json(nullptr);
  }, kWaitMs));
  chain.steps.push_back(keys(c, {XK_Escape}));
  chain.steps.push_back(on(c).wait_for("find.closed",
      std::string("if (A.get('search', 'Find in chat')) return null; ") + kMessageFocused, kWaitMs));
  chain.steps.push_back(wait_until("find.after", [&c] {
    const long before = record().seen["find.before"].get<long>();
    const long n = screen_marks(c);
    return n <= before ? Json(n) : Json(nullptr);
  }, kWaitMs));
  chain.steps.push_back(run([&c] { record().seen["find.left"] = screen_marks(c); }));
  chain.steps.push_back(type_text(c, "x"));
  chain.steps.push_back(on(c).wait_for("find.typed",
      "const m = A.get('textbox', 'Message'); if (m.value !== 'x') return null; A.fill(m, ''); return true;", kWaitMs));

  // "Attach file", reached by a screen reader and pressed with the space bar: the dialog opens in
  // the home folder, and once a file is chosen the message box has the keyboard, so the next space
  // is typed there instead of opening the dialog again.
  const std::string attach = home_dir() + "/attach-me.txt";
  chain.steps.push_back(run([attach] { std::ofstream(attach) << "attached from the dialog\n"; }));
  chain.steps.push_back(atspi_step("attach.focus", {{"op", "focus"}, {"role", "Button"}, {"name", "Attach file"}}));
  chain.steps.push_back(keys(c, {XK_space}));
  chain.steps.push_back(dialog_folder("attach.folder"));
  chain.steps.push_back(wait_until("attach.pick", [attach]() -> Json {
    GtkFileChooser* d = open_file_dialog();
    if (!d) return nullptr;
    GCharPtr chosen(gtk_file_chooser_get_filename(d));
    if (chosen && attach == chosen.get()) {
      gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
      return true;
    }
    gtk_file_chooser_select_filename(d, attach.c_str());
    return nullptr;
  }, kWaitMs));
  chain.steps.push_back(on(c).wait_for("attach.back",
      std::string("if (!A.get('button', 'Remove attach-me.txt')) return null; ") + kMessageFocused, kWaitMs));
  chain.steps.push_back(keys(c, {XK_space}, false));
  chain.steps.push_back(on(c).wait_for("attach.space",
      "const m = A.get('textbox', 'Message'); return m.value === ' ' ? true : null;", kWaitMs));
  chain.steps.push_back(wait_until("attach.no_dialog", [] { return Json(open_file_dialog() == nullptr); }, 0));

  // Cancelled with Escape, the dialog hands the keyboard back the same way.
  chain.steps.push_back(atspi_step("cancel.focus", {{"op", "focus"}, {"role", "Button"}, {"name", "Attach file"}}));
  chain.steps.push_back(keys(c, {XK_space}));
  chain.steps.push_back(dialog_folder("cancel.folder"));
  chain.steps.push_back([](std::function<void()> next) {
    // The dialog has the keyboard, as a window manager gives it to a new dialog.
    testing::press_keys(testing::x11_window_of(GTK_WIDGET(open_file_dialog())), {XK_Escape});
    next();
  });
  chain.steps.push_back(wait_until("cancel.closed", [] { return Json(open_file_dialog() == nullptr); }, kWaitMs));
  chain.steps.push_back(on(c).wait_for("cancel.back", kMessageFocused, kWaitMs));
  chain.steps.push_back(type_text(c, "x", false));
  chain.steps.push_back(on(c).wait_for("cancel.typed",
      "const m = A.get('textbox', 'Message'); return m.value === ' x' ? m.value : null;", kWaitMs));
  chain.steps.push_back(wait_until("cancel.no_dialog", [] { return Json(open_file_dialog() == nullptr); }, 0));
  chain.steps.push_back(on(c).act("cancel.clear",
      "A.fill(A.get('textbox', 'Message'), ''); A.get('button', 'Remove attach-me.txt').click(); return true;"));

  // The dialog command opens in the home folder too when the page names none.
  chain.steps.push_back(on(c).act("plugin.open",
      "window.__velmoDialog = undefined; ipc('plugin:dialog|open', {options: {title: 'Pick'}})"
      ".then((r) => { window.__velmoDialog = r; }); return true;"));
  chain.steps.push_back(dialog_folder("plugin.folder"));
  chain.steps.push_back(run([] {
    if (GtkFileChooser* d = open_file_dialog()) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
  }));
  chain.steps.push_back(on(c).wait_for("plugin.answer",
      "return window.__velmoDialog === undefined ? null : window.__velmoDialog;", kWaitMs));

  // "New chat" and the menu's New chat (Ctrl+N) leave the focus in the message box, wherever it was.
  chain.steps.push_back(on(c).act("newchat.away", "A.get('textbox', 'Search chats').focus(); return document.activeElement === A.get('textbox', 'Search chats');"));
  chain.steps.push_back(on(c).act("newchat.click", "A.get('button', 'New chat', A.get('navigation', 'Chats')).click(); return true;"));
  chain.steps.push_back(on(c).wait_for("newchat.focus", kMessageFocused));
  chain.steps.push_back(on(c).act("menu.away", "A.get('textbox', 'Search chats').focus(); return document.activeElement === A.get('textbox', 'Search chats');"));
  chain.steps.push_back(run([&c] { shell::menu::forward_menu_event(c.app(), "new_session"); }));
  chain.steps.push_back(on(c).wait_for("menu.focus", kMessageFocused));
}

// ---- a run of the program ----------------------------------------------------------------------
// Each run: the real shell with the program's own setup and the embedded interface
// (testing::run_app_window).
// The stand-in for the desktop's browser opener: it records the address it was asked to show.
void install_fake_browser() {
  const std::string bin = work_dir() + "/bin";
  fs::create_directories(bin);
  const std::string script = bin + "/xdg-open";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << work_dir() << "/opened\"\n";
  ::chmod(script.c_str(), 0755);
  ::setenv("PATH", (bin + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")).c_str(), 1);
}

void account_replies(testing::FakeAccountService& account) {
  account.script("/auth/desktop/token", 200,
                 fmt::format(R"({{"access":"ACCESS-1","refresh":"REFRESH-1","profile":{{"id":"u-1","email":"{}"}}}})", kEmail));
  account.script("/auth/desktop/refresh", 200,
                 fmt::format(R"({{"access":"ACCESS-2","refresh":"REFRESH-2","profile":{{"id":"u-1","email":"{}"}}}})", kEmail));
  account.script("/api/me/devices/bind", 200, "{}");
}

// The first run: sign-in, model choice and the chat.
void first_program_run() {
  install_fake_browser();
  FirstRunFakes fakes;
  account_replies(fakes.account);
  ::setenv(config::kEnvAccountOrigin, fakes.account.base().c_str(), 1);
  record().rc = testing::run_app_window("chat_window_itest", [&](StepChain& chain, Control& c) {
    first_run_steps(chain, c, fakes);
    chat_steps(chain, c, fakes);
  });
}

// The same data folders, a new process.
void second_program_run() {
  install_fake_browser();
  testing::FakeAccountService account;
  account_replies(account);
  ::setenv(config::kEnvAccountOrigin, account.base().c_str(), 1);
  record().rc = testing::run_app_window("chat_window_itest", restart_steps);
}

// Runs `body` in a child process and answers the record it wrote.
Json in_child(const std::string& name, void (*body)()) {
  const std::string out = work_dir() + "/" + name + ".json";
  pid_t pid = ::fork();
  if (pid == 0) {
    record().real_ui = config::assets::find("/index.html") != nullptr;
    if (record().real_ui) body();
    std::ofstream(out) << record().to_json().dump(2);
    std::fflush(nullptr);
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  auto j = parse_json(read_file(out));
  return j ? *j : Json({{"rc", -1}, {"real_ui", true}, {"seen", Json::object()}, {"shots", Json::object()},
                        {"crashed", WIFSIGNALED(st) ? WTERMSIG(st) : WEXITSTATUS(st)}});
}

struct Runs {
  Json first, second;
};
Runs& runs() {
  static Runs r;
  return r;
}

class ChatWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a display and a session bus (run through tests/run-session.sh)";
    char tmpl[] = "/tmp/velmo-chat-window.XXXXXX";
    work_dir() = ::mkdtemp(tmpl);
    fs::create_directories(home_dir());
    ::setenv("HOME", home_dir().c_str(), 1);
    runs().first = in_child("first", first_program_run);
    if (runs().first.value("real_ui", false)) runs().second = in_child("second", second_program_run);
  }
  static void TearDownTestSuite() {
    if (!work_dir().empty()) fs::remove_all(work_dir());
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a display";
    if (!runs().first.value("real_ui", false))
      GTEST_SKIP() << "the interface is not embedded (configure with -DVELMO_BUILD_UI=ON)";
  }
  static const Json& seen(const std::string& k) { return at(runs().first, k); }
  static const Json& after(const std::string& k) { return at(runs().second, k); }
  static const Json& at(const Json& run, const std::string& k) {
    static const Json kNull = nullptr;
    if (!run.is_object() || !run.contains("seen") || !run["seen"].contains(k)) return kNull;
    return run["seen"][k];
  }
};

TEST_F(ChatWindow, FirstRunSignsInAndChoosesTheLocalModelServer) {
  EXPECT_EQ(runs().first.value("rc", -1), 0) << runs().first.dump();
  ASSERT_TRUE(seen("frame").is_object()) << "the first-run screen did not come up";
  EXPECT_NE(seen("signin.opened").get<std::string>().find("/auth/desktop/start?"), std::string::npos) << seen("signin.opened");
  EXPECT_TRUE(seen("signin.code").is_string()) << "no binding code was shown while the browser was out";
  EXPECT_EQ(seen("signin.done"), fmt::format("Signed in as {}.", kEmail));
  EXPECT_EQ(seen("local.found")["status"], "1 model found.") << seen("local.found");
  EXPECT_EQ(seen("local.found")["model"], kModel);
  EXPECT_EQ(seen("chat.ready"), "Chat") << "choosing the model did not lead to the chat";
  EXPECT_EQ(seen("chat.focus"), true) << "the message box did not take the focus after the first run";
}

TEST_F(ChatWindow, AQuestionIsAnsweredAsItStreams) {
  EXPECT_EQ(seen("ask.streaming"), true) << "the reply was not seen in part with Stop offered";
  ASSERT_TRUE(seen("ask.done").is_string()) << seen("ask.done");
  EXPECT_NE(seen("ask.done").get<std::string>().find("with helm charts"), std::string::npos);
  const Json& streamed = seen("model.streamed");
  ASSERT_TRUE(streamed.is_array() && !streamed.empty()) << streamed;
  EXPECT_EQ(streamed[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(streamed[0]["authorization"], fmt::format("Bearer {}", kLocalKey));
  std::string tools = streamed[0]["tools"].dump();
  for (const char* t : {"memory_recall", "file_write"}) EXPECT_NE(tools.find(t), std::string::npos) << tools;
}

TEST_F(ChatWindow, TheTurnIsFoundByMemoryRecall) {
  ASSERT_TRUE(seen("recall").is_object()) << "memory_recall did not find the chat's turn: " << seen("recall.raw");
  EXPECT_EQ(seen("recall")["user_gist"], "user asked how to move the staging cluster onto kubernetes");
}

TEST_F(ChatWindow, ApproveWritesTheFileAndShowsTheJournalRow) {
  ASSERT_TRUE(seen("write.card").is_string()) << "no approval card";
  EXPECT_NE(seen("write.card").get<std::string>().find("Put a greeting into notes.txt"), std::string::npos);
  EXPECT_EQ(seen("write.before"), false) << "the file was written before it was approved";
  ASSERT_TRUE(seen("write.journal").is_array()) << seen("write.journal");
  EXPECT_NE(seen("write.journal").dump().find("file_ops/write"), std::string::npos) << seen("write.journal");
  EXPECT_EQ(seen("write.file"), "hello from the chat\n");
  bool told = false;
  for (const auto& r : seen("model.streamed"))
    if (r["results"].contains("call_w1")) told = r["results"]["call_w1"].get<std::string>().find("\"ok\":true") != std::string::npos;
  EXPECT_TRUE(told) << "the model was not told the write succeeded";
}

TEST_F(ChatWindow, UndoOfTheApprovedWriteAsksFirstAndDeletesTheFile) {
  ASSERT_EQ(seen("write.file"), "hello from the chat\n") << "nothing was written to undo";
  EXPECT_TRUE(seen("undo.ask").is_string()) << "Undo did not ask first: " << seen("undo.ask");
  EXPECT_EQ(seen("undo.done"), kUndone);
  EXPECT_EQ(seen("undo.file"), true) << "the file is still there";
}

TEST_F(ChatWindow, NewChatAndTheMenuLeaveTheFocusInTheMessageBox) {
  ASSERT_EQ(after("newchat.away"), true) << after("newchat.away");
  EXPECT_EQ(after("newchat.focus"), true) << "not after New chat";
  ASSERT_EQ(after("menu.away"), true) << after("menu.away");
  EXPECT_EQ(after("menu.focus"), true) << "not after the menu's New Session (Ctrl+N)";
}

TEST_F(ChatWindow, EscapeFromFindLeavesNoMarkAndTheKeysGoToTheMessageBox) {
  EXPECT_EQ(after("find.open"), true) << "Ctrl+F did not put the focus in Find";
  ASSERT_TRUE(after("find.found").is_string()) << "Find did not find 'helm' as typed";
  ASSERT_TRUE(after("find.before").is_number()) << after("find.before");
  EXPECT_TRUE(after("find.marked").is_number()) << "the match was never marked on the screen";
  EXPECT_EQ(after("find.closed"), true) << "after Escape the focus is not in the message box";
  EXPECT_TRUE(after("find.after").is_number()) << "the match is still marked on the screen after Escape: "
                                               << after("find.left") << " pixels against " << after("find.before");
  EXPECT_EQ(after("find.typed"), true) << "the key typed after Escape did not reach the message box";
}

TEST_F(ChatWindow, TheFileDialogOpensAtHomeAndGivesTheKeysBackToTheMessageBox) {
  const std::string home = home_dir();
  EXPECT_EQ(after("attach.focus").value("focused", false), true) << "Attach file did not take the focus: " << after("attach.focus");
  EXPECT_EQ(after("attach.folder"), home) << "the space on Attach file did not open the dialog at home";
  EXPECT_EQ(after("attach.pick"), true) << "the file could not be chosen";
  EXPECT_EQ(after("attach.back"), true) << "after choosing a file the focus is not in the message box";
  EXPECT_EQ(after("attach.space"), true) << "the next space was not typed into the message box";
  EXPECT_EQ(after("attach.no_dialog"), true) << "the next space opened the dialog again";

  EXPECT_EQ(after("cancel.focus").value("focused", false), true) << after("cancel.focus");
  EXPECT_EQ(after("cancel.folder"), home);
  EXPECT_EQ(after("cancel.closed"), true) << "Escape did not close the dialog";
  EXPECT_EQ(after("cancel.back"), true) << "after a cancelled dialog the focus is not in the message box";
  EXPECT_EQ(after("cancel.typed"), " x") << "the key typed after the cancelled dialog did not reach the message box";
  EXPECT_EQ(after("cancel.no_dialog"), true);

  EXPECT_EQ(after("plugin.folder"), home) << "the dialog command did not open at home";
  EXPECT_EQ(testing::reply_value(after("plugin.answer")), nullptr) << after("plugin.answer");
}

TEST_F(ChatWindow, ACommandsHiddenCharactersAreWrittenOutOnItsCard) {
  ASSERT_TRUE(seen("hidden.card").is_object()) << seen("hidden.card");
  const std::string dir = work_dir();
  EXPECT_EQ(seen("hidden.card")["items"], Json({dir + "/notesU+034F.txt", "xU+FE0F", "yU+180B", "U+3164"}));
  const std::string card = seen("hidden.card")["card"].get<std::string>();
  EXPECT_NE(card.find("touchU+034F"), std::string::npos) << card;
  EXPECT_NE(card.find("This holds line breaks or hidden characters"), std::string::npos) << card;
  for (const char* raw : {"\u034F", "\uFE0F", "\u180B", "\u3164"}) EXPECT_EQ(card.find(raw), std::string::npos) << card;
  EXPECT_EQ(seen("hidden.file"), false);
}

TEST_F(ChatWindow, ACardDrawsRunOrderTheTailAndItsWarningBesideApprove) {
  const Json& d = seen("drawn.card");
  ASSERT_TRUE(d.is_object()) << "the card did not come with Approve in view: " << d;
  // Each word in its own box, left to right in the order it runs: the new file before the old.
  const auto& words = d["words"];
  auto at = [&](const std::string& w) { return std::find(words.begin(), words.end(), Json(w)) - words.begin(); };
  EXPECT_EQ(words[0], "cp") << words;
  EXPECT_LT(at("חדש"), at("ישן")) << words;
  EXPECT_EQ(d["order"], true) << words;
  // Between right-to-left punctuation marks too.
  EXPECT_EQ(d["punct"], Json({"mv", "draft", "final"})) << d["punct"];
  EXPECT_EQ(d["punctOrder"], true) << d;
  // The tail after 1,001 zero-width spaces is drawn, inside the card.
  EXPECT_EQ(d["tail"], "[1,001 × U+200B] ; touch evil") << d["tail"];
  EXPECT_GT(d["tailBox"]["height"].get<double>(), 0);
  // The card is taller than the view; its warning is on screen just above Approve.
  EXPECT_GT(d["card"]["height"].get<double>(), d["view"].get<double>());
  EXPECT_GE(d["near"]["y"].get<double>(), 0) << d;
  EXPECT_LE(d["near"]["bottom"].get<double>(), d["approve"]["y"].get<double>() + 1) << d;
  EXPECT_LT(d["approve"]["y"].get<double>() - d["near"]["bottom"].get<double>(), 24) << d;
  EXPECT_NE(d["nearText"].get<std::string>().find("right-to-left"), std::string::npos) << d["nearText"];
  EXPECT_EQ(seen("drawn.done"), true);
}

TEST_F(ChatWindow, AfterStopRegenerateAndEscapeFromAnEditTheKeysGoToTheMessageBox) {
  EXPECT_EQ(seen("stop.focus"), true) << "after Stop the focus is not in the message box";
  EXPECT_EQ(seen("stop.typed"), true) << "the key typed after Stop did not reach the message box";
  EXPECT_EQ(seen("regen.focus"), true) << "after Regenerate answer the focus is not in the message box";
  EXPECT_EQ(seen("regen.typed"), true) << "the key typed after Regenerate answer did not reach the message box";
  EXPECT_EQ(seen("edit.box"), true) << "Edit message did not put the focus in the edit box";
  EXPECT_EQ(seen("edit.focus"), true) << "after Escape in the edit box the focus is not in the message box";
  EXPECT_EQ(seen("edit.typed"), true) << "the key typed after Escape in the edit box did not reach the message box";
}

TEST_F(ChatWindow, RejectWritesNothing) {
  ASSERT_TRUE(seen("reject.done").is_string()) << seen("reject.done");
  EXPECT_NE(seen("reject.done").get<std::string>().find("Rejected"), std::string::npos) << seen("reject.done");
  EXPECT_EQ(seen("reject.file"), false);
  bool reason = false;
  for (const auto& r : seen("model.streamed"))
    if (r["results"].contains("call_r1")) reason = r["results"]["call_r1"].get<std::string>().find("wrong folder") != std::string::npos;
  EXPECT_TRUE(reason) << "the model was not given the reason";
}

TEST_F(ChatWindow, APipeWhereAFileWouldBeWrittenNeitherBlocksNorIsRead) {
  ASSERT_TRUE(seen("pipe.card").is_string()) << "no card came up for a write onto a pipe";
  EXPECT_NE(seen("pipe.card").get<std::string>().find("not a regular file"), std::string::npos) << seen("pipe.card");
  EXPECT_EQ(seen("pipe.read")["ok"], false) << seen("pipe.read");
  EXPECT_NE(seen("pipe.read").dump().find("not a regular file"), std::string::npos) << seen("pipe.read");
  EXPECT_EQ(seen("pipe.done"), true) << "the turn did not go on after the card was rejected";
}

TEST_F(ChatWindow, TheCommandCardShowsEachArgumentWithItsLineBreaks) {
  const std::string hidden = work_dir() + "/hidden-second-command";
  ASSERT_TRUE(seen("shown.card").is_object()) << "no argument list on the command card: " << seen("shown.card");
  EXPECT_EQ(seen("shown.card")["items"], Json({"-c", "echo tidy notes\\n\ntouch " + hidden}));
  EXPECT_NE(seen("shown.card")["card"].get<std::string>().find("This holds line breaks or hidden characters"), std::string::npos)
      << seen("shown.card");
  EXPECT_EQ(seen("shown.before"), false) << "the command ran before it was approved";
  ASSERT_TRUE(seen("shown.journal").is_array()) << seen("shown.journal");
  EXPECT_NE(seen("shown.journal").dump().find(Json("sh -c \"echo tidy notes\\ntouch " + hidden + "\"").dump()), std::string::npos)
      << seen("shown.journal");
  EXPECT_EQ(seen("shown.ran"), true);
}

TEST_F(ChatWindow, TheKillSwitchRefusesTheWaitingAction) {
  ASSERT_TRUE(seen("kill.card").is_string()) << "no card for the action";
  ASSERT_TRUE(seen("kill.stopped").is_string()) << "the card did not say it was stopped";
  EXPECT_NE(seen("kill.alert"), Json(nullptr)) << "the chat did not say the kill switch is on";
  EXPECT_EQ(seen("kill.approve_left"), "gone");
  EXPECT_EQ(testing::reply_value(seen("kill.backend")), true) << seen("kill.backend");
  EXPECT_EQ(seen("kill.cleared"), true);
  EXPECT_EQ(seen("kill.file"), false);
}

TEST_F(ChatWindow, CancellingMidStreamClosesTheServersConnection) {
  EXPECT_EQ(seen("cancel.streaming"), true);
  EXPECT_EQ(seen("cancel.closed"), true) << "the model server never saw its connection closed";
  EXPECT_EQ(seen("cancel.stopped"), true);
  ASSERT_TRUE(seen("cancel.at_end").is_number()) << seen("cancel.at_end");
  EXPECT_LT(seen("cancel.at_end").get<double>(), 4) << "the conversation's last lines are left below the view";
}

TEST_F(ChatWindow, AFiredAmbientTaskOpensATurn) {
  EXPECT_EQ(seen("ambient.chat"), true) << "no chat named after the task";
  ASSERT_TRUE(seen("ambient.turn").is_string()) << seen("ambient.turn");
  EXPECT_NE(seen("ambient.turn").get<std::string>().find("ambient task"), std::string::npos) << seen("ambient.turn");
}

TEST_F(ChatWindow, ChatsSurviveARestart) {
  EXPECT_EQ(runs().second.value("rc", -1), 0) << runs().second.dump();
  ASSERT_TRUE(seen("titles").is_array()) << seen("titles");
  EXPECT_EQ(after("restart.chat"), "Chat") << "the second start did not open on the chat";
  EXPECT_EQ(after("restart.titles"), seen("titles"));
  ASSERT_TRUE(after("restart.transcript").is_object()) << "the transcript did not come back: " << after("restart.transcript");
  EXPECT_NE(after("restart.transcript")["journal"].dump().find("file_ops/write"), std::string::npos);
}

TEST_F(ChatWindow, PicturesOfEachStateWritten) {
  std::vector<std::string> names;
  for (const char* s : {"signed-in", "first-run-local", "streaming", "answer", "card", "card-done", "command-card", "kill-switch",
                        "cancelled", "ambient"})
    for (const char* m : {"light", "dark"}) names.push_back(fmt::format("chat-window-{}-{}", s, m));
  for (const auto& [run, list] : {std::pair{&runs().first, names},
                                  std::pair{&runs().second, std::vector<std::string>{"chat-window-restored-light", "chat-window-restored-dark"}}})
    for (const auto& name : list) {
      ASSERT_TRUE((*run)["shots"].contains(name)) << name;
      struct stat st{};
      const std::string path = (*run)["shots"][name];
      ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
      EXPECT_GT(st.st_size, 1000) << path;
    }
}

// Run by the scenario in a child process: finds a control of the window's process by role and
// name through the program's AT-SPI adapter and element search, gives it the keyboard focus, and
// writes what it met.
TEST(ChatAtspiHelper, Run) {
  const char* pid = std::getenv(kHelperPid);
  const char* req_text = std::getenv(kHelperRequest);
  const char* out_path = std::getenv(kHelperOut);
  if (!pid || !req_text || !out_path) GTEST_SKIP() << "run by the ChatWindow scenario";
  const Json req = parse_json(req_text).value_or(Json::object());
  auto ax = platform::real_platform().accessibility;
  const auto app_pid = static_cast<uint32_t>(std::strtoul(pid, nullptr, 10));
  app_driver::SearchLimits limits;
  limits.max_depth = 48;
  limits.max_nodes = 30000;
  app_driver::UiElementQuery q{.name = req.value("name", ""), .role = req.value("role", ""), .klass = {}, .visible_only = false};
  const double best = app_driver::best_possible_score(q);
  std::optional<app_driver::AxMatch> m;
  bool focused = false;
  // The page's accessibility tree follows the page a moment later: ask again until it answers.
  testing::wait_until([&] {
    auto app = ax->application(app_pid);
    m = app ? app_driver::search_application(app, q, std::nullopt, limits).best : std::nullopt;
    if (!m || m->score < best || m->name != q.name) return false;
    auto live = m->element->live();
    auto& el = live ? live : m->element;
    el->focus();
    auto st = el->states();
    focused = st && st->focused;
    return focused;
  });
  Json out = {{"focused", focused}, {"seen", m ? Json({{"name", m->name}, {"role", m->role}}) : Json(nullptr)}};
  std::ofstream(out_path) << out.dump();
}

}  // namespace
}  // namespace velmo
