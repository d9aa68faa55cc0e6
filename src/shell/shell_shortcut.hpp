#pragma once
// The `global-shortcut` family and the backends that take its shortcuts from the desktop: passive
// key grabs on the X11 root window, or the desktop portal's GlobalShortcuts interface on Wayland.
// The family keeps the pages' shortcuts and runs its calls one after another, since a backend may
// answer later (the portal answers through signals).
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/capabilities.hpp"
#include "core/json.hpp"
#include "shell/shell_testing.hpp"

namespace velmo::shell {

class DesktopShell;
class PendingReply;

inline constexpr const char* kNeedsX11 = "global shortcuts need an X11 display";

// A key combination as a backend tells shortcuts apart: on X11 a key code and X modifier bits, for
// the portal a (lower-case) key symbol and GTK modifier bits.
struct ShortcutKey {
  unsigned code = 0, mods = 0;
  bool operator==(const ShortcutKey&) const = default;
};

// A shortcut a page registered.
struct PageShortcut {
  std::string text;  // as the page wrote it
  ShortcutKey key;
  std::string caller, on_event;  // where its presses and releases are reported
  uint64_t id = 0;                // the shell's resource id, which the page's events carry
  bool down = false;
};

// An accelerator of the shell's syntax ("CmdOrCtrl+Shift+K") as GTK reads it: a lower-case key
// symbol and the Shift, Control, Alt and Super bits. Fails ("invalid shortcut: ...") for one no
// backend can take.
struct Accelerator {
  guint keyval = 0;
  GdkModifierType mods{};
};
Accelerator parse_accelerator(const std::string& text);

// The portal's trigger text of an accelerator ("CTRL+SHIFT+k"); fails as parse_accelerator does.
std::string portal_trigger(const std::string& text);

class ShortcutBackend {
 public:
  // Empty when the step was done, else the text the page gets.
  using Done = std::function<void(std::string error)>;
  virtual ~ShortcutBackend() = default;
  // The key of `text` on this backend; fails with the text the page gets.
  virtual ShortcutKey parse(const std::string& text) = 0;
  // A key the program holds itself (the summon shortcut).
  virtual bool reserved(const ShortcutKey&) const { return false; }
  // Takes the shortcuts `all[first_added..]` beside the ones before; when it fails none of the
  // added ones stays taken.
  virtual void take(const std::vector<PageShortcut>& all, size_t first_added, Done done) = 0;
  // Lets `removed` go; `kept` are the shortcuts that stay.
  virtual void release(const std::vector<PageShortcut>& removed, const std::vector<PageShortcut>& kept,
                       Done done) = 0;
};

class ShortcutFamily;

// The root-window grabs, or null when the display is not an X11 one (shortcut_x11.cpp).
std::unique_ptr<ShortcutBackend> x11_shortcut_backend(DesktopShell& shell);

// The portal's client on `bus`, whose GlobalShortcuts interface answered (shortcut_portal.cpp).
// A request the portal has not answered within `answer_limit` is closed and refused.
std::unique_ptr<ShortcutBackend> portal_shortcut_backend(GDBusConnection* bus, ShortcutFamily& family,
                                                        std::chrono::milliseconds answer_limit);
// Asks the session bus for the portal's GlobalShortcuts interface; `found` gets the bus when the
// interface answered its version, null otherwise.
void find_shortcut_portal(std::function<void(GDBusConnection* bus)> found);

class ShortcutFamily {
 public:
  ShortcutFamily(DesktopShell& shell, testing::ShortcutDisplay display, std::chrono::milliseconds portal_answer_limit);
  ~ShortcutFamily();
  ShortcutFamily(const ShortcutFamily&) = delete;
  ShortcutFamily& operator=(const ShortcutFamily&) = delete;

  // Runs a command of the family for the page in window `caller`; false for one this platform
  // does not offer. The answer goes to `reply`, now or once the desktop has answered.
  bool run(const config::PluginKey& key, const std::string& full, const core::Json& args, const std::string& caller,
           std::shared_ptr<PendingReply> reply);
  // Lets go of the shortcuts of the page in window `label` (it unloaded or closed).
  void drop_page(const std::string& label);
  // Lets go of the shortcut whose resource id is `rid` (resources|close; the table has let the id go).
  void drop_shortcut(uint64_t rid);
  // A key of a shortcut went down or up; true when it was one of the pages'. A release counts for
  // the shortcut of that key that is down, whatever modifiers were let go first.
  bool key_event(unsigned code, unsigned mods, bool press);

 private:
  using Op = std::function<void(std::function<void()> finished)>;
  // Queues `op`; it runs once the calls before it have finished.
  void enqueue(Op op);
  void run_next();
  // Takes the shortcuts `texts` for the page in window `caller`, all of them or none.
  void register_shortcuts(const std::vector<std::string>& texts, const std::string& on_event, const std::string& caller,
                          const std::shared_ptr<PendingReply>& reply, std::function<void()> finished);
  // Lets go of `removed` (already out of the list; put back when the desktop keeps them).
  void unregister_shortcuts(std::vector<PageShortcut> removed, const std::shared_ptr<PendingReply>& reply,
                            std::function<void()> finished);
  // Takes out of the list the shortcuts `gone` says, and hands them to the backend to release;
  // nobody waits for the answer. Their ids go back to the table.
  void drop_where(const std::function<bool(const PageShortcut&)>& gone);
  // Gives the ids of `shortcuts` back to the shell's table.
  void release_ids(const std::vector<PageShortcut>& shortcuts);
  // Chooses the backend for the display (once one is found), then runs `then`; `then` gets the
  // error text when there is none to use.
  void with_backend(std::function<void(const std::string& error)> then);

  DesktopShell& shell_;
  testing::ShortcutDisplay display_;
  std::chrono::milliseconds portal_answer_limit_;
  std::unique_ptr<ShortcutBackend> backend_;
  std::vector<PageShortcut> shortcuts_;
  std::deque<Op> queue_;
  bool busy_ = false;
  // Its weak copies tell callbacks that arrive late whether the family is still there.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmo::shell
