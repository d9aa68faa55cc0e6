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
    a.reject("shortcuts", list ? velmo::format(kInvalidTypeText, describe_unexpected(*list), kSequenceText)
                               : velmo::format(kMissingKeyText, full, "shortcuts"));
  std::vector<std::string> out;
  for (const Json& s : *list) {
    if (!s.is_string()) a.reject("shortcuts", velmo::format(kInvalidTypeText, describe_unexpected(s), kStringText));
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
  if (out.keyval == 0 || (out.mods & (GDK_HYPER_MASK | GDK_META_MASK))) fail(velmo::format(kBadShortcut, text));
  out.keyval = gdk_keyval_to_lower(out.keyval);
  return out;
}

ShortcutFamily::ShortcutFamily(AppHandle& shell, testing::ShortcutDisplay display) : shell_(shell), display_(display) {}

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
    backend_ = x11_shortcut_backend(*static_cast<DesktopShell*>(&shell_));
    if (backend_) return then({});
    // Not an X11 display: a Wayland one may offer the portal; no display offers nothing.
    if (display_ == ShortcutDisplay::x11 || !gdk_display_get_default()) return then(kNeedsX11);
  }
  // Looked up again on each call until found: the portal may start after the program.
  std::weak_ptr<bool> alive = alive_;
  find_shortcut_portal([this, alive, then](GDBusConnection* bus) {
    if (alive.expired()) return;
    if (!bus) return then(kNeedsX11OrPortal);
    if (!backend_) backend_ = portal_shortcut_backend(bus, *this);
    then({});
  });
}

bool ShortcutFamily::run(const config::PluginKey& key, const std::string& full, const Json& args,
                         const std::string& caller, std::shared_ptr<PendingReply> reply) {
  const std::string& cmd = key.command;
  // The arguments are read at once; the shortcuts' keys once the backend is known.
  std::vector<std::string> texts;
  std::string on_event;
  if (cmd == "register" || cmd == "unregister") texts = shortcut_list(args, full);
  if (cmd == "register") {
    ArgReader a(args, full);
    on_event = plugins::event_name_arg(a, "handler");
  } else if (cmd == "is_registered") {
    ArgReader a(args, full);
    texts.push_back(a.text("shortcut"));
  } else if (cmd != "unregister" && cmd != "unregister_all") {
    return false;
  }

  // One step of a call, once the backend is known; errors it raises go to the page.
  using Step = std::function<void(std::function<void()> finished)>;
  Step step;
  if (cmd == "is_registered") {
    step = [this, texts, reply](std::function<void()> finished) {
      ShortcutKey k = backend_->parse(texts[0]);
      bool found = std::any_of(shortcuts_.begin(), shortcuts_.end(), [&](const PageShortcut& s) { return s.key == k; });
      answer(reply, {}, found);
      finished();
    };
  } else if (cmd == "register") {
    step = [this, texts, on_event, caller, reply](std::function<void()> finished) {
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
          fail(velmo::format(kAlreadyRegistered, wanted[i].text));
      }
      const size_t before = shortcuts_.size();
      for (PageShortcut& w : wanted) {
        w.caller = caller;
        w.on_event = on_event;
        w.id = next_id_++;
        shortcuts_.push_back(std::move(w));
      }
      std::weak_ptr<bool> alive = alive_;
      backend_->take(shortcuts_, before, [this, alive, before, reply, finished](std::string error) {
        if (alive.expired()) return;
        if (!error.empty()) shortcuts_.resize(before);
        answer(reply, error);
        finished();
      });
    };
  } else {
    const bool all = cmd == "unregister_all";
    step = [this, all, texts, reply](std::function<void()> finished) {
      std::vector<PageShortcut> removed;
      if (all) {
        removed.swap(shortcuts_);  // every page's
      } else {
        for (const std::string& text : texts) {
          ShortcutKey k = backend_->parse(text);
          auto it = std::find_if(shortcuts_.begin(), shortcuts_.end(), [&](const PageShortcut& p) { return p.key == k; });
          if (it == shortcuts_.end()) continue;
          removed.push_back(std::move(*it));
          shortcuts_.erase(it);
        }
      }
      if (removed.empty()) {
        answer(reply, {});
        return finished();
      }
      std::weak_ptr<bool> alive = alive_;
      backend_->release(removed, shortcuts_, [this, alive, removed, reply, finished](std::string error) {
        if (alive.expired()) return;
        // The desktop kept them: they stay the page's, and the page hears why.
        if (!error.empty()) shortcuts_.insert(shortcuts_.end(), removed.begin(), removed.end());
        answer(reply, error);
        finished();
      });
    };
  }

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

void ShortcutFamily::drop_page(const std::string& label) {
  enqueue([this, label](std::function<void()> finished) {
    std::vector<PageShortcut> removed;
    std::erase_if(shortcuts_, [&](PageShortcut& s) {
      if (s.caller != label) return false;
      removed.push_back(std::move(s));
      return true;
    });
    if (removed.empty() || !backend_) return finished();
    // The page is gone: nobody is left to hear that the desktop kept one.
    backend_->release(removed, shortcuts_, [finished](const std::string&) { finished(); });
  });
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
  if (!shortcuts_) shortcuts_ = std::make_shared<ShortcutFamily>(*this, opts_.shortcut_display);
  return shortcuts_->run(key, full, args, caller.label, std::move(reply));
}

void DesktopShell::drop_page_shortcuts(const std::string& label) {
  if (shortcuts_) shortcuts_->drop_page(label);
}

}  // namespace velmo::shell
