// The `global-shortcut` family: the pages' shortcuts, their calls run in order, and the choice of
// the backend that takes them from the desktop (root-window grabs on X11, the desktop portal on
// Wayland).
#include "shell/shell_shortcut.hpp"

#include <algorithm>

#include "core/args.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "plugins/handler_table.hpp"
#include "plugins/plugins.hpp"
#include "shell/desktop.hpp"
#include "shell/menu.hpp"

using namespace velmo::core;

namespace velmo::shell {

namespace {

constexpr const char* kNeedsX11OrPortal =
    "global shortcuts need an X11 display or the desktop portal's GlobalShortcuts interface, which this "
    "Wayland session does not offer";
constexpr const char* kBadShortcut = "invalid shortcut: {}";
constexpr const char* kAlreadyRegistered = "shortcut {} is already registered";
constexpr const char* kPressed = "Pressed";
constexpr const char* kReleased = "Released";

std::vector<std::string> shortcut_list(const Json& args, const std::string& full) {
  ArgReader a(args, full);
  const Json* list = args.is_object() && args.contains("shortcuts") ? &args["shortcuts"] : nullptr;
  if (!list || !list->is_array())
    a.reject("shortcuts", list ? core::format(kInvalidTypeText, describe_unexpected(*list), kSequenceText)
                               : core::format(kMissingKeyText, full, "shortcuts"));
  std::vector<std::string> out;
  for (const Json& s : *list) {
    if (!s.is_string()) a.reject("shortcuts", core::format(kInvalidTypeText, describe_unexpected(s), kStringText));
    out.push_back(s.get<std::string>());
  }
  return out;
}

// Answers `reply` with `value`, or with `error` when there is one.
void answer(const std::shared_ptr<PendingReply>& reply, const std::string& error, const OJson& value = nullptr) {
  if (error.empty()) reply->settle(true, dump_json(value));
  else reply->settle(false, error);
}

}  // namespace

Accelerator parse_accelerator(const std::string& text) {
  std::string gtk = menu::to_gtk_accelerator(text);
  Accelerator out;
  if (!gtk.empty()) gtk_accelerator_parse(gtk.c_str(), &out.keyval, &out.mods);
  // Hyper and Meta have no place of their own on the keyboards X and the portals know.
  if (out.keyval == 0 || (out.mods & (GDK_HYPER_MASK | GDK_META_MASK))) fail(core::format(kBadShortcut, text));
  out.keyval = gdk_keyval_to_lower(out.keyval);
  return out;
}

ShortcutFamily::ShortcutFamily(DesktopShell& shell, testing::ShortcutDisplay display,
                               std::chrono::milliseconds portal_answer_limit)
    : shell_(shell), display_(display), portal_answer_limit_(portal_answer_limit) {}

ShortcutFamily::~ShortcutFamily() = default;

void ShortcutFamily::enqueue(Op op) {
  queue_.push_back(std::move(op));
  if (!busy_) run_next();
}

void ShortcutFamily::run_next() {
  // A backend that answers at once finishes its call inside op(); the next call then starts in
  // this loop rather than deeper in the stack.
  while (!queue_.empty()) {
    busy_ = true;
    Op op = std::move(queue_.front());
    queue_.pop_front();
    enum Phase { running, finished_inside, returned };
    auto phase = std::make_shared<Phase>(running);
    std::weak_ptr<bool> alive = alive_;
    op([this, alive, phase] {
      if (alive.expired()) return;
      if (*phase == running) {
        *phase = finished_inside;
        return;
      }
      run_next();
    });
    if (*phase == finished_inside) continue;
    *phase = returned;
    return;
  }
  busy_ = false;
}

void ShortcutFamily::with_backend(std::function<void(const std::string& error)> then) {
  if (backend_) return then({});
  using testing::ShortcutDisplay;
  if (display_ != ShortcutDisplay::wayland) {
    backend_ = x11_shortcut_backend(shell_);
    if (backend_) return then({});
    // Not an X11 display: a Wayland one may offer the portal; no display offers nothing.
    if (display_ == ShortcutDisplay::x11 || !gdk_display_get_default()) return then(kNeedsX11);
  }
  // Looked up again on each call until found: the portal may start after the program.
  std::weak_ptr<bool> alive = alive_;
  find_shortcut_portal([this, alive, then](GDBusConnection* bus) {
    if (alive.expired()) return;
    if (!bus) return then(kNeedsX11OrPortal);
    if (!backend_) backend_ = portal_shortcut_backend(bus, *this, portal_answer_limit_);
    then({});
  });
}

bool ShortcutFamily::run(const config::PluginKey& key, const std::string& full, const Json& args,
                         const std::string& caller, std::shared_ptr<PendingReply> reply) {
  // A command reads its arguments at once and answers the step that does it once the backend is
  // known (the shortcuts' keys are the backend's); errors a step raises go to the page.
  struct Call {
    ShortcutFamily* f;
    const std::string& full;
    const Json& args;
    const std::string& caller;
    std::shared_ptr<PendingReply> reply;
  };
  using Handler = Op (*)(Call&);
  static const plugins::HandlerTable<Handler> commands = {
      {"is_registered",
       [](Call& c) -> Op {
         ArgReader a(c.args, c.full);
         return [f = c.f, text = a.text("shortcut"), reply = c.reply](std::function<void()> finished) {
           ShortcutKey k = f->backend_->parse(text);
           bool found =
               std::any_of(f->shortcuts_.begin(), f->shortcuts_.end(), [&](const PageShortcut& s) { return s.key == k; });
           answer(reply, {}, found);
           finished();
         };
       }},
      {"register",
       [](Call& c) -> Op {
         std::vector<std::string> texts = shortcut_list(c.args, c.full);
         ArgReader a(c.args, c.full);
         std::string on_event = plugins::event_name_arg(a, "handler");
         return [f = c.f, texts, on_event, caller = c.caller, reply = c.reply](std::function<void()> finished) {
           f->register_shortcuts(texts, on_event, caller, reply, std::move(finished));
         };
       }},
      {"unregister",
       [](Call& c) -> Op {
         return [f = c.f, texts = shortcut_list(c.args, c.full), reply = c.reply](std::function<void()> finished) {
           std::vector<PageShortcut> removed;
           for (const std::string& text : texts) {
             ShortcutKey k = f->backend_->parse(text);
             auto& mine = f->shortcuts_;
             auto it = std::find_if(mine.begin(), mine.end(), [&](const PageShortcut& p) { return p.key == k; });
             if (it == mine.end()) continue;
             removed.push_back(std::move(*it));
             mine.erase(it);
           }
           f->unregister_shortcuts(std::move(removed), reply, std::move(finished));
         };
       }},
      {"unregister_all",
       [](Call& c) -> Op {
         return [f = c.f, reply = c.reply](std::function<void()> finished) {
           std::vector<PageShortcut> removed;
           removed.swap(f->shortcuts_);  // every page's
           f->unregister_shortcuts(std::move(removed), reply, std::move(finished));
         };
       }},
  };
  const Handler* command = commands.find(key.command);
  if (!command) return false;
  Call call{this, full, args, caller, reply};
  Op step = (*command)(call);
  enqueue([this, step, reply](std::function<void()> finished) {
    with_backend([step, reply, finished](const std::string& error) {
      if (!error.empty()) {
        answer(reply, error);
        return finished();
      }
      try {
        step(finished);
      } catch (const CommandError& e) {
        answer(reply, e.what());
        finished();
      }
    });
  });
  return true;
}

void ShortcutFamily::register_shortcuts(const std::vector<std::string>& texts, const std::string& on_event,
                                        const std::string& caller, const std::shared_ptr<PendingReply>& reply,
                                        std::function<void()> finished) {
  // Every shortcut is checked before any is taken; the backend takes all of them or none.
  std::vector<PageShortcut> wanted;
  for (const std::string& text : texts) {
    PageShortcut s;
    s.text = text;
    s.key = backend_->parse(text);
    wanted.push_back(std::move(s));
  }
  for (size_t i = 0; i < wanted.size(); ++i) {
    const ShortcutKey& k = wanted[i].key;
    auto same = [&](const PageShortcut& p) { return p.key == k; };
    if (backend_->reserved(k) || std::any_of(shortcuts_.begin(), shortcuts_.end(), same) ||
        std::any_of(wanted.begin(), wanted.begin() + static_cast<std::ptrdiff_t>(i), same))
      fail(core::format(kAlreadyRegistered, wanted[i].text));
  }
  const size_t before = shortcuts_.size();
  for (PageShortcut& w : wanted) {
    w.caller = caller;
    w.on_event = on_event;
    w.id = shell_.resources().add(plugins::ResourceKind::Shortcut);
    shortcuts_.push_back(std::move(w));
  }
  std::weak_ptr<bool> alive = alive_;
  backend_->take(shortcuts_, before, [this, alive, before, reply, finished](std::string error) {
    if (alive.expired()) return;
    if (!error.empty()) {
      release_ids({shortcuts_.begin() + static_cast<std::ptrdiff_t>(before), shortcuts_.end()});
      shortcuts_.resize(before);
    }
    answer(reply, error);
    finished();
  });
}

void ShortcutFamily::unregister_shortcuts(std::vector<PageShortcut> removed, const std::shared_ptr<PendingReply>& reply,
                                          std::function<void()> finished) {
  if (removed.empty()) {
    answer(reply, {});
    return finished();
  }
  std::weak_ptr<bool> alive = alive_;
  backend_->release(removed, shortcuts_, [this, alive, removed, reply, finished](std::string error) {
    if (alive.expired()) return;
    // The desktop kept them: they stay registered, and the page hears why.
    if (!error.empty()) shortcuts_.insert(shortcuts_.end(), removed.begin(), removed.end());
    else release_ids(removed);
    answer(reply, error);
    finished();
  });
}

void ShortcutFamily::release_ids(const std::vector<PageShortcut>& shortcuts) {
  for (const PageShortcut& s : shortcuts) shell_.resources().remove(s.id, plugins::ResourceKind::Shortcut);
}

void ShortcutFamily::drop_where(const std::function<bool(const PageShortcut&)>& gone) {
  enqueue([this, gone](std::function<void()> finished) {
    std::vector<PageShortcut> removed;
    std::erase_if(shortcuts_, [&](PageShortcut& s) {
      if (!gone(s)) return false;
      removed.push_back(std::move(s));
      return true;
    });
    release_ids(removed);
    if (removed.empty() || !backend_) return finished();
    // Nobody is left to hear that the desktop kept one.
    backend_->release(removed, shortcuts_, [finished](const std::string&) { finished(); });
  });
}

void ShortcutFamily::drop_page(const std::string& label) {
  drop_where([label](const PageShortcut& s) { return s.caller == label; });
}

void ShortcutFamily::drop_shortcut(uint64_t rid) {
  drop_where([rid](const PageShortcut& s) { return s.id == rid; });
}

bool ShortcutFamily::key_event(unsigned code, unsigned mods, bool press) {
  for (PageShortcut& s : shortcuts_) {
    if (s.key.code != code) continue;
    if (press ? s.key.mods != mods : !s.down) continue;
    // Held keys repeat their press; the page hears one per press.
    if (press && s.down) return true;
    s.down = press;
    OJson ev = OJson::object();
    ev["shortcut"] = s.text;
    ev["id"] = s.id;
    ev["state"] = press ? kPressed : kReleased;
    shell_.emit_to(s.caller, s.on_event, ev);
    return true;
  }
  return false;
}

bool DesktopShell::run_shortcut_family(const config::PluginKey& key, const std::string& full, const Json& args,
                                       ShellWindow& caller, std::shared_ptr<PendingReply> reply) {
  if (!shortcuts_) shortcuts_ = std::make_shared<ShortcutFamily>(*this, opts_.shortcut_display, opts_.portal_answer_limit);
  return shortcuts_->run(key, full, args, caller.label, std::move(reply));
}

void DesktopShell::drop_page_shortcuts(const std::string& label) {
  if (shortcuts_) shortcuts_->drop_page(label);
}

}  // namespace velmo::shell
