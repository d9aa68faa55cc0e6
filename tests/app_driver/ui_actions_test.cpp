// UI element actions over a fake accessibility tree: answers, refusals and journal rows.
#include <gtest/gtest.h>

#include "actions/actions_fixture.hpp"
#include "app_driver/action_rules.hpp"
#include "app_driver/ui_actions.hpp"
#include "core/text.hpp"
#include "fake_ax.hpp"
#include "platform/keys.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

using testing::ActionsTest;
using testing::FakeAx;
using testing::FakeAxSystem;

constexpr const char* kPermission =
    "Accessibility permission not granted. Open your desktop's Settings → Accessibility and turn on assistive "
    "technologies, so the AT-SPI bus runs for Velmo Agent.";

// The calls that act on the tree (reads left out: a pointer press reads its window before and after).
std::vector<std::string> acts(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls)
    if (c.rfind("read:", 0) != 0) out.push_back(c);
  return out;
}

app_driver::UiElementQuery query_named(std::string name) {
  app_driver::UiElementQuery q;
  q.name = std::move(name);
  return q;
}

class UiActionsTest : public ActionsTest {
 protected:
  void SetUp() override {
    ActionsTest::SetUp();
    sys = std::make_shared<FakeAxSystem>();
    platform.accessibility = sys;
    app = sys->app(4321);
    window = app->add(app->make());
    window->title("Editor").role("AXWindow");
    save = window->add(app->make());
    save->title("Save").role("AXButton").actions({"AXPress", "AXShowMenu"});
    field = window->add(app->make());
    field->title("Message").role("AXTextField").value("old text");
    check = window->add(app->make());
    check->title("Enable Feature").role("AXCheckBox");
    item = window->add(app->make());
    item->title("Beta").role("AXListItem");
    set_foreground_pid(4321);
  }
  OJson ui(const std::string& cmd, Json a) {
    if (!a.contains("token")) a["token"] = "approve:x";
    return call(cmd, {{"a", a}});
  }
  std::shared_ptr<FakeAxSystem> sys;
  std::shared_ptr<FakeAx> app, window, save, field, check, item;
};

TEST_F(UiActionsTest, ClickPressesTheMatchAndJournals) {
  auto r = ui("orvu_ui_click", {{"name", "Save"}, {"role", "Button"}});
  EXPECT_EQ(r.dump(), OJson({{"ok", true},
                             {"matched_name", "Save"},
                             {"matched_role", "Button"},
                             {"matched_score", 0.9500000000000001},
                             {"prior_value", nullptr},
                             {"supported_patterns", OJson::array()},
                             {"duration_ms", r["duration_ms"]},
                             {"error", nullptr},
                             {"backend", "atspi"}})
                          .dump());
  EXPECT_EQ(sys->log->calls, std::vector<std::string>{"press:Save:AXPress"});
  auto row = last_action();
  EXPECT_EQ(row.category, "ui_control");
  EXPECT_EQ(row.verb, "click");
  EXPECT_EQ(row.target, "Save");
  EXPECT_EQ(row.command, "role=Some(\"Button\") class=None");
  EXPECT_EQ(row.risk, "WRITE");
  EXPECT_EQ(row.exit_code, 0);
  EXPECT_FALSE(row.error);
  EXPECT_EQ(row.rollback, "No automatic rollback for clicks — undo depends on the app.");
}

TEST_F(UiActionsTest, PermissionTextsWhenNoBusIsReachable) {
  sys->is_trusted = false;
  auto r = ui("orvu_ui_click", {{"name", "Save"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], kPermission);
  EXPECT_TRUE(r["matched_name"].is_null());
  EXPECT_EQ(r["matched_score"], 0.0);
  auto row = last_action();
  EXPECT_EQ(row.error, kPermission);
  EXPECT_FALSE(row.exit_code);
  auto b = ui("orvu_ui_get_bounds", {{"name", "Save"}});
  EXPECT_EQ(b["error"], "Accessibility permission not granted");
  EXPECT_EQ(last_action().verb, "get_bounds");
  EXPECT_EQ(last_action().risk, "READ");
}

TEST_F(UiActionsTest, SwitchedOffAccessibilitySaysWhatIsOffAndHowToTurnItOn) {
  const std::string long_text =
      "Accessibility permission not granted. The desktop's accessibility switch (org.a11y.Status IsEnabled) is "
      "off: open your desktop's Settings → Accessibility and turn on assistive technologies (or run gsettings set "
      "org.gnome.desktop.interface toolkit-accessibility true), then restart the application, so it shows its "
      "controls to Velmo Agent.";
  sys->switch_on = false;
  for (std::string cmd : {"orvu_ui_click", "orvu_ui_type", "orvu_ui_select", "orvu_ui_toggle"}) {
    auto r = ui(cmd, {{"name", "Save"}, {"text", "t"}});
    EXPECT_EQ(r["ok"], false) << cmd;
    EXPECT_EQ(r["error"], long_text) << cmd;
  }
  EXPECT_EQ(ui("orvu_ui_get_bounds", {{"name", "Save"}})["error"],
            "Accessibility permission not granted: the desktop's accessibility switch (org.a11y.Status IsEnabled) is "
            "off");
  EXPECT_TRUE(sys->log->calls.empty());
  // On, or unreadable: the element is reached.
  for (std::optional<bool> state : {std::optional<bool>(true), std::optional<bool>()}) {
    sys->switch_on = state;
    EXPECT_EQ(ui("orvu_ui_click", {{"name", "Save"}})["ok"], true);
  }
}

TEST_F(UiActionsTest, AnApplicationThatStopsAnsweringGetsItsOwnError) {
  const std::string text = "app (pid 4321) is not responding";
  // It stops answering during the search: no "no matching" answer, nothing pressed.
  sys->log->hung = true;
  auto r = ui("orvu_ui_click", {{"name", "Save"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], text);
  EXPECT_TRUE(r["matched_name"].is_null());
  EXPECT_EQ(ui("orvu_ui_get_bounds", {{"name", "Save"}})["error"], text);
  EXPECT_TRUE(sys->log->calls.empty());
  // It stops answering while the action is made: the failed action is reported as such.
  sys->log->hung = false;
  struct HangOnPress : FakeAx {
    using FakeAx::FakeAx;
    int perform_action(std::string_view) override {
      hang();
      return platform::kAxFailure;
    }
  };
  auto frozen = std::make_shared<HangOnPress>(sys->log);
  frozen->title("Frozen").role("AXButton");
  window->add(frozen);
  auto f = ui("orvu_ui_click", {{"name", "Frozen"}});
  EXPECT_EQ(f["error"], text);
  EXPECT_EQ(f["matched_name"], "Frozen");
  EXPECT_EQ(last_action().error, text);
}

TEST_F(UiActionsTest, CallsOutOfTheSearchsTimeCutItOrFindTheApplicationStopped) {
  // Busy (still answering a search given up earlier): the search says it was cut, and the
  // application is not taken for hung; stopped: it is not responding.
  struct Case {
    bool stopped;
    std::string error_starts;
  };
  for (const Case& c : {Case{false, "no matching AX element for name='Save' role=None · search cut short after"},
                        Case{true, "app (pid 4321) is not responding"}}) {
    sys->log->hung = false;
    sys->log->slow = true;
    sys->log->stopped = c.stopped;
    auto r = ui("orvu_ui_click", {{"name", "Save"}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"].get<std::string>().rfind(c.error_starts, 0), 0u) << r;
    EXPECT_EQ(sys->log->hung, c.stopped);
    EXPECT_FALSE(sys->log->bounded) << "the bound outlived the search";
  }
  EXPECT_TRUE(sys->log->calls.empty());
}

TEST_F(UiActionsTest, NoForegroundPidAndNoApplication) {
  set_foreground_pid(std::nullopt);
  for (std::string cmd : {"orvu_ui_click", "orvu_ui_type", "orvu_ui_select", "orvu_ui_toggle", "orvu_ui_get_bounds"})
    EXPECT_EQ(ui(cmd, {{"name", "Save"}, {"text", "t"}})["error"], "no foreground pid available") << cmd;
  EXPECT_EQ(action_rows(), 5);
  set_foreground_pid(999);
  EXPECT_EQ(ui("orvu_ui_click", {{"name", "Save"}})["error"], "AXUIElementCreateApplication(999) returned null");
}

// An application brings its window to the front before it registers with the accessibility bus
// (Chromium, by up to a second): "not found" was answered for it while it ran. A process connected
// to the bus is waited for until it registers, leaves the bus or the wait runs out; one that is not
// connected is answered at once.
TEST_F(UiActionsTest, AnApplicationStillRegisteringIsWaitedForNotReportedAbsent) {
  const std::string not_registered =
      "app (pid 4321) is connected to the accessibility bus but has not registered its controls there yet (an "
      "application does so moments after it starts): try again in a moment, or restart the application if this "
      "persists";
  const std::string absent = "AXUIElementCreateApplication(4321) returned null";
  struct Case {
    const char* what;
    bool on_bus;
    int registers_at;  // the lookup that finds the application (0: none does)
    int leaves_at;     // the lookup before which the process leaves the bus (0: it stays)
    std::optional<std::string> error;
    int lookups;
  };
  const int all = 1 + app_driver::kRegistrationPolls;
  const std::vector<Case> cases = {
      {"registers while waited for", true, 4, 0, std::nullopt, 4},
      {"registers at once", true, 1, 0, std::nullopt, 1},
      {"never registers", true, 0, 0, not_registered, all},
      {"leaves the bus (it ended)", true, 0, 3, absent, 3},
      {"not on the bus", false, 0, 0, absent, 1},
  };
  const auto registered = sys->apps.at(4321);
  for (const auto& c : cases) {
    sys->apps.erase(4321);
    sys->on_bus.clear();
    if (c.on_bus) sys->on_bus.insert(4321);
    sys->lookups = 0;
    sys->log->calls.clear();
    sys->on_lookup = [&](uint32_t) {
      if (sys->lookups == c.registers_at) sys->apps[4321] = registered;
      if (sys->lookups == c.leaves_at) sys->on_bus.clear();
    };
    const int64_t before = fakes->clock->now;
    auto r = ui("orvu_ui_click", {{"name", "Save"}, {"role", "Button"}});
    EXPECT_EQ(sys->lookups, c.lookups) << c.what;
    EXPECT_EQ(fakes->clock->now - before, (c.lookups - 1) * app_driver::kRegistrationPollMs) << c.what;
    if (!c.error) {
      EXPECT_EQ(r["ok"], true) << c.what << " " << r;
      EXPECT_EQ(sys->log->calls, std::vector<std::string>{"press:Save:AXPress"}) << c.what;
    } else {
      EXPECT_EQ(r["ok"], false) << c.what;
      EXPECT_EQ(r["error"], *c.error) << c.what;
      EXPECT_TRUE(sys->log->calls.empty()) << c.what;
    }
  }
  // The kill switch ends the wait.
  sys->apps.erase(4321);
  sys->on_bus = {4321};
  sys->on_lookup = nullptr;
  int checks = 0;
  app_driver::UiSearchControl control;
  control.stop = [&] { return ++checks > 2; };
  sys->lookups = 0;
  app_driver::UiAction click;
  EXPECT_EQ(app_driver::perform_ui_action(platform, query_named("Save"), click, control).error,
            app_driver::kStoppedByKillSwitchText);
  EXPECT_EQ(sys->lookups, 3);
  EXPECT_TRUE(sys->log->calls.empty());
}

TEST_F(UiActionsTest, NoMatchTextShowsTheRoleInDebugForm) {
  auto r = ui("orvu_ui_click", {{"name", "Nothing"}});
  EXPECT_EQ(r["error"], "no matching AX element for name='Nothing' role=None");
  EXPECT_EQ(r["matched_score"], 0.0);
  EXPECT_TRUE(r["matched_role"].is_null());
  EXPECT_EQ(ui("orvu_ui_click", {{"name", "Nothing"}, {"role", "Button"}})["error"],
            "no matching AX element for name='Nothing' role=Some(\"Button\")");
  EXPECT_EQ(ui("orvu_ui_click", {{"name", "it's \"x\"\t"}, {"role", "a\\b\n"}})["error"],
            "no matching AX element for name='it's \"x\"\t' role=Some(\"a\\\\b\\n\")");
  // A grid too big to read is passed over, and said so: no budget ran out.
  window->add(app->make())->role("AXTable").claimed_children(5000);
  EXPECT_EQ(ui("orvu_ui_click", {{"name", "Nothing"}})["error"],
            "no matching AX element for name='Nothing' role=None · a grid of 5000 cells was not read (its cells cannot "
            "be addressed by name)");
}

TEST_F(UiActionsTest, BelowThresholdTouchesNothing) {
  window->add(app->make())->title("Autosave now").role("AXButton");
  // "now" is only contained in "Autosave now": name score 0.4, no role, a non-empty class.
  auto low = ui("orvu_ui_click", {{"name", "now"}, {"class", "x"}});
  EXPECT_EQ(low["ok"], false);
  EXPECT_EQ(low["matched_name"], "Autosave now");
  EXPECT_EQ(low["matched_role"], "Button");
  EXPECT_NEAR(low["matched_score"].get<double>(), 0.495, 1e-12);
  EXPECT_EQ(low["error"], "best match score 0.49 below MIN_MATCH_SCORE 0.55 · refusing to drive");
  EXPECT_TRUE(sys->log->calls.empty());
  auto b = ui("orvu_ui_get_bounds", {{"name", "now"}, {"class", "x"}});
  EXPECT_EQ(b["error"], "best score 0.49 below MIN 0.55");
  EXPECT_EQ(b["matched_name"], "Autosave now");
  EXPECT_EQ(b["x"], 0);
  EXPECT_EQ(b["width"], 0);
  // 0.545 prints as 0.55 and is still refused.
  auto edge = ui("orvu_ui_click", {{"name", "now"}, {"class", ""}});
  EXPECT_EQ(edge["error"], "best match score 0.55 below MIN_MATCH_SCORE 0.55 · refusing to drive");
}

TEST_F(UiActionsTest, UnsupportedPressListsTheStandardActions) {
  save->press_result(platform::kAxActionUnsupported)
      .actions({"AXShowMenu", "Custom", "AXCancel", "AXPress", "AXIncrement"});
  auto r = ui("orvu_ui_click", {{"name", "Save"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "AXPress unsupported for role=Button");
  EXPECT_EQ(r["supported_patterns"], OJson({"AXPress (probable)", "AXIncrement (probable)", "AXShowMenu (probable)",
                                            "AXCancel (probable)"}));
  // Toggle has no listing.
  check->press_result(platform::kAxActionUnsupported);
  auto t = ui("orvu_ui_toggle", {{"name", "Enable Feature"}});
  EXPECT_EQ(t["error"], "AXPress (toggle) failed: err=-25206 · the control offers no such action");
  EXPECT_TRUE(t["supported_patterns"].empty());
  save->press_result(-25204);
  EXPECT_EQ(ui("orvu_ui_click", {{"name", "Save"}})["error"], "AXPress failed: err=-25204 · the accessibility call failed");
  // No answer carries a bare code: what failed is said in words.
  save->press_result(platform::kAxFailure);
  EXPECT_EQ(ui("orvu_ui_click", {{"name", "Save"}})["error"],
            "AXPress failed: err=-25200 · the application did not carry the action out: it refused the call or "
            "answered it with an error");
}

TEST_F(UiActionsTest, TypeCapturesThePriorValue) {
  auto r = ui("orvu_ui_type", {{"name", "Message"}, {"text", "héllo wörld"}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["prior_value"], "old text");
  EXPECT_EQ(field->string_attr("AXValue").text, "héllo wörld");
  auto row = last_action();
  EXPECT_EQ(row.verb, "type");
  EXPECT_EQ(row.command, "text_len=11 · role=None");
  EXPECT_EQ(row.rollback, "Restore prior value (8 chars). Was: old text");
  // The typed text itself is never journalled.
  EXPECT_EQ(row.command->find("héllo"), std::string::npos);
}

TEST_F(UiActionsTest, TypeRollbackCutsThePriorValueAt60Bytes) {
  field->value(std::string(100, 'a'));
  ui("orvu_ui_type", {{"name", "Message"}, {"text", "x"}});
  EXPECT_EQ(last_action().rollback, "Restore prior value (100 chars). Was: " + std::string(60, 'a'));
  field->value(std::string(59, 'b') + "é" + "tail");
  ui("orvu_ui_type", {{"name", "Message"}, {"text", "x"}});
  EXPECT_EQ(last_action().rollback, "Restore prior value (64 chars). Was: " + std::string(59, 'b'));
}

TEST_F(UiActionsTest, EmptyOrSkippedPriorLeavesNoRollback) {
  field->value("");
  auto r = ui("orvu_ui_type", {{"name", "Message"}, {"text", "x"}});
  EXPECT_TRUE(r["prior_value"].is_null());
  EXPECT_FALSE(last_action().rollback);
  field->value("keep");
  sys->log->calls.clear();
  auto r2 = ui("orvu_ui_type", {{"name", "Message"}, {"text", "y"}, {"capture_prior", false}});
  EXPECT_TRUE(r2["prior_value"].is_null());
  // Nothing is read before the write; the read after it checks that the text arrived.
  EXPECT_EQ(sys->log->calls, (std::vector<std::string>{"set:Message:AXValue=y", "read:Message"}));
}

TEST_F(UiActionsTest, SecretFieldContentIsNeverRead) {
  auto pw = window->add(app->make());
  pw->title("Password").role("AXTextField").value("hunter2").secure();
  sys->log->calls.clear();
  auto r = ui("orvu_ui_type", {{"name", "Password"}, {"text", "new-secret"}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_TRUE(r["prior_value"].is_null());
  EXPECT_EQ(sys->log->calls, std::vector<std::string>{"set:Password:AXValue=new-secret"});
  auto row = last_action();
  EXPECT_FALSE(row.rollback);
  EXPECT_EQ(perception::to_json(row).dump().find("hunter2"), std::string::npos);
  EXPECT_EQ(perception::to_json(row).dump().find("new-secret"), std::string::npos);
}

TEST_F(UiActionsTest, TypeFailures) {
  field->set_result(platform::kAxAttributeUnsupported).actions({"AXConfirm"});
  auto r = ui("orvu_ui_type", {{"name", "Message"}, {"text", "x"}});
  EXPECT_EQ(r["error"], "AXValue not settable for role=Edit");
  EXPECT_EQ(r["supported_patterns"], OJson({"AXConfirm (probable)"}));
  EXPECT_EQ(r["prior_value"], "old text");
  field->set_result(-25200);
  EXPECT_EQ(ui("orvu_ui_type", {{"name", "Message"}, {"text", "x"}})["error"],
            "SetAttributeValue AXValue failed: err=-25200 · the application did not carry the action out: it refused "
            "the call or answered it with an error");
  auto nul = ui("orvu_ui_type", {{"name", "Message"}, {"text", std::string("a\0b", 3)}});
  EXPECT_EQ(nul["ok"], false);
  EXPECT_EQ(nul["error"], "text contains a NUL character and cannot be typed");
}

TEST_F(UiActionsTest, SelectAndToggleRows) {
  platform::AxStates selectable;
  selectable.selectable = selectable.showing = selectable.visible = true;
  item->states(selectable);
  EXPECT_EQ(ui("orvu_ui_select", {{"name", "Beta"}, {"role", "ListItem"}})["ok"], true);
  auto row = last_action();
  EXPECT_EQ(row.verb, "select");
  EXPECT_EQ(row.command, "role=Some(\"ListItem\")");
  EXPECT_EQ(row.rollback, "Reverse: select the previous item / call ui_select on the prior label.");
  item->select_result(-25205);
  EXPECT_EQ(ui("orvu_ui_select", {{"name", "Beta"}})["error"],
            "AXSelected=true failed: err=-25205 · the control does not take that value");

  EXPECT_EQ(ui("orvu_ui_toggle", {{"name", "Enable Feature"}})["ok"], true);
  EXPECT_EQ(last_action().rollback, "Reverse: call ui_toggle on the same element again.");
  EXPECT_EQ(last_action().command, "role=None");
}

// Keys typed into a fake field: Ctrl+A selects everything, characters replace the selection.
class FieldKeys : public platform::KeySink {
 public:
  explicit FieldKeys(std::shared_ptr<FakeAx> field) : field_(std::move(field)) {}
  Status open() override { return Status::ok(); }
  bool key(uint16_t vk, bool down, uint64_t flags) override {
    if (down && vk == 0x41 && (flags & 0x40000)) all_ = true;
    return true;
  }
  bool character(char32_t c, bool down, uint64_t) override {
    if (!down) return true;
    std::string v = all_ ? "" : field_->string_attr("AXValue").text;
    all_ = false;
    text::append_utf8(v, c);
    field_->value(v);
    return true;
  }
  void pause_ms(uint64_t) override {}
  platform::KeysTaken wait_taken(std::chrono::milliseconds, const std::function<bool()>&) override {
    return platform::KeysTaken::Taken;
  }
  void close() override {}

 private:
  std::shared_ptr<FakeAx> field_;
  bool all_ = false;
};

TEST_F(UiActionsTest, TypingIsReadBack) {
  // The write is answered as done, yet the field keeps its text, and it takes no focus either.
  field->ignores_set();
  auto r = ui("orvu_ui_type", {{"name", "Message"}, {"text", "new"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"],
            "typing changed nothing: the control (role=Edit) takes neither text nor the keyboard focus; address the "
            "text field itself, for example with role \"Edit\"");
  EXPECT_EQ(last_action().exit_code, std::nullopt);

  // A field that takes the focus is typed into key by key; the row says so.
  platform::AxStates st;
  st.focusable = st.showing = st.visible = true;
  field->states(st);
  fakes->keys->make = [this] { return std::make_unique<FieldKeys>(field); };
  sys->log->calls.clear();
  r = ui("orvu_ui_type", {{"name", "Message"}, {"text", "Ada ✓"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(field->string_attr("AXValue").text, "Ada ✓");
  EXPECT_EQ(last_action().command, "text_len=5 · role=None · via=key synthesis");
  EXPECT_NE(std::find(sys->log->calls.begin(), sys->log->calls.end(), "focus:Message"), sys->log->calls.end());

  // Keys that do not arrive (no display) are no success either.
  field->set_result(platform::kAxAttributeUnsupported);
  fakes->keys->make = nullptr;
  r = ui("orvu_ui_type", {{"name", "Message"}, {"text", "lost"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], platform::kNoDisplayText);
}

TEST_F(UiActionsTest, ToggleAndSelectAreReadBack) {
  platform::AxStates off;
  off.checkable = off.showing = off.visible = true;
  check->states(off);
  auto r = ui("orvu_ui_toggle", {{"name", "Enable Feature"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "toggling changed nothing: the control is still off afterwards");
  check->on_press([](FakeAx& e) { e.state().checked = !e.state().checked; });
  EXPECT_EQ(ui("orvu_ui_toggle", {{"name", "Enable Feature"}})["ok"], true);
  EXPECT_TRUE(check->state().checked);

  platform::AxStates unselected;
  unselected.selectable = unselected.showing = unselected.visible = true;
  item->states(unselected).ignores_select();
  r = ui("orvu_ui_select", {{"name", "Beta"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "selecting changed nothing: the item is still not selected afterwards");

  // An item whose state cannot be read back (a menu item that says nothing) is no success either.
  auto mute = window->add(app->make());
  mute->title("Gamma").role("AXMenuItem");
  r = ui("orvu_ui_select", {{"name", "Gamma"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"],
            "selecting could not be checked: the item's state cannot be read back, so whether it is selected is "
            "unknown");
  EXPECT_EQ(last_action().exit_code, std::nullopt);
}

TEST_F(UiActionsTest, GreyedOutIsReadFromEveryToolkitsStates) {
  // The states as each toolkit answers them: greyed out only where the application answered and
  // named neither sensitive nor enabled.
  struct Case {
    const char* shape;
    platform::AxStates st;
    bool greyed;
  };
  auto with = [](bool answered, bool sensitive, bool enabled, bool showing) {
    platform::AxStates st;
    st.answered = answered;
    st.sensitive = sensitive;
    st.enabled = enabled;
    st.showing = st.visible = showing;
    return st;
  };
  for (const Case& c : {Case{"GTK 3 greyed-out button", with(true, false, false, true), true},
                        Case{"Qt menu item greyed out: no state at all", with(true, false, false, false), true},
                        Case{"GTK 4: sensitive only", with(true, true, false, true), false},
                        Case{"enabled only", with(true, false, true, true), false},
                        Case{"both", with(true, true, true, false), false},
                        Case{"a read that failed (an empty answer)", with(false, false, false, false), false}})
    EXPECT_EQ(app_driver::greyed_out(c.st), c.greyed) << c.shape;
}

TEST_F(UiActionsTest, AGreyedOutControlIsRefusedAndNothingIsPressedSelectedOrTyped) {
  // As Qt answers a greyed-out menu item: the set was answered and names nothing.
  platform::AxStates greyed;
  greyed.answered = true;
  save->states(greyed);
  check->states(greyed);
  item->states(greyed);
  field->states(greyed);
  struct Case {
    const char* cmd;
    const char* name;
    const char* error;
  };
  for (const Case& c :
       {Case{"orvu_ui_click", "Save",
             "'Save' (role=Button) is disabled (not sensitive, not enabled) · refusing to drive: the application "
             "does not take it now; do what enables it first"},
        Case{"orvu_ui_toggle", "Enable Feature",
             "'Enable Feature' (role=CheckBox) is disabled (not sensitive, not enabled) · refusing to drive: the "
             "application does not take it now; do what enables it first"},
        Case{"orvu_ui_select", "Beta",
             "'Beta' (role=ListItem) is disabled (not sensitive, not enabled) · refusing to drive: the application "
             "does not take it now; do what enables it first"},
        Case{"orvu_ui_type", "Message",
             "'Message' (role=Edit) is disabled (not sensitive, not enabled) · refusing to drive: the application "
             "does not take it now; do what enables it first"}}) {
    sys->log->calls.clear();
    auto r = ui(c.cmd, {{"name", c.name}, {"text", "new text"}});
    EXPECT_EQ(r["ok"], false) << c.cmd;
    EXPECT_EQ(r["error"], c.error) << c.cmd;
    EXPECT_EQ(r["matched_name"], c.name) << c.cmd;
    for (const auto& call : sys->log->calls) EXPECT_EQ(call.rfind("read:", 0), 0u) << c.cmd << " acted: " << call;
    EXPECT_EQ(last_action().error, c.error);
  }
  EXPECT_EQ(field->string_attr("AXValue").text, "old text");
  // Enabled again (GTK 4 sets only "sensitive"), the same press and typing go through.
  greyed.sensitive = true;
  save->states(greyed);
  field->states(greyed);
  EXPECT_EQ(ui("orvu_ui_click", {{"name", "Save"}})["ok"], true);
  EXPECT_EQ(ui("orvu_ui_type", {{"name", "Message"}, {"text", "new text"}})["ok"], true);
}

TEST_F(UiActionsTest, AWindowBehindAModalDialogIsRefusedNamingTheDialog) {
  auto dialog = app->add(app->make());
  dialog->title("Save As").role("AXWindow");
  platform::AxStates modal;
  modal.answered = modal.modal = modal.showing = modal.visible = modal.sensitive = modal.enabled = true;
  dialog->states(modal);
  auto cancel = dialog->add(app->make());
  cancel->title("Cancel").role("AXButton");
  platform::AxStates on;
  on.answered = on.checkable = on.showing = on.visible = on.sensitive = on.enabled = true;
  check->states(on);
  for (const auto& [cmd, name] : std::vector<std::pair<std::string, std::string>>{
           {"orvu_ui_click", "Save"}, {"orvu_ui_toggle", "Enable Feature"}, {"orvu_ui_type", "Message"}}) {
    sys->log->calls.clear();
    auto r = ui(cmd, {{"name", name}, {"text", "x"}});
    EXPECT_EQ(r["ok"], false) << cmd;
    EXPECT_EQ(r["error"], "'" + name +
                              "' is in a window blocked by the dialog 'Save As' · refusing to drive: the application "
                              "takes no input there while the dialog is open; answer or close the dialog first")
        << cmd;
    for (const auto& call : sys->log->calls) EXPECT_EQ(call.rfind("read:", 0), 0u) << cmd << " acted: " << call;
  }
  EXPECT_FALSE(check->state().checked);
  // The dialog itself takes input; closed (no longer showing), the window behind it does again.
  EXPECT_EQ(ui("orvu_ui_click", {{"name", "Cancel"}})["ok"], true);
  dialog->state().showing = dialog->state().visible = false;
  EXPECT_EQ(ui("orvu_ui_click", {{"name", "Save"}})["ok"], true);
}

TEST_F(UiActionsTest, ADialogWithoutAModalStateBlocksByTheOtherSignsOfOne) {
  // Qt reports no modal state: a dialog of its own that holds the focus and is transient for the
  // window blocks it; so does the window manager's modal hint, whatever the toolkit. A dialog that
  // does not hold the focus, or a GTK one without the modal state or hint, blocks nothing.
  struct Case {
    std::string what;
    bool qt, active;
    std::optional<platform::WindowHints> hints;
    bool blocks;
  };
  const std::vector<Case> cases = {
      {"Qt, focused, transient", true, true, platform::WindowHints{false, true}, true},
      {"Qt, focused, no X display", true, true, std::nullopt, true},
      {"Qt, not focused", true, false, platform::WindowHints{false, true}, false},
      {"Qt, focused, not transient", true, true, platform::WindowHints{false, false}, false},
      {"window manager's modal hint", false, false, platform::WindowHints{true, true}, true},
      {"GTK, focused, modeless", false, true, platform::WindowHints{false, true}, false},
  };
  for (const Case& c : cases) {
    auto dialog = app->add(app->make());
    dialog->title("Save File").role("AXWindow").dialog();
    if (c.qt) dialog->qt();
    if (c.hints) dialog->hints(*c.hints);
    platform::AxStates st;
    st.answered = st.showing = st.visible = st.sensitive = st.enabled = true;
    st.active = c.active;
    dialog->states(st);
    sys->log->calls.clear();
    auto r = ui("orvu_ui_click", {{"name", "Save"}});
    if (c.blocks) {
      EXPECT_EQ(r["ok"], false) << c.what;
      EXPECT_EQ(r["error"],
                "'Save' is in a window blocked by the dialog 'Save File' · refusing to drive: the application takes no "
                "input there while the dialog is open; answer or close the dialog first")
          << c.what;
      EXPECT_EQ(std::count(sys->log->calls.begin(), sys->log->calls.end(), "press:Save:AXPress"), 0) << c.what;
    } else {
      EXPECT_EQ(r["ok"], true) << c.what << ": " << r.dump();
    }
    dialog->state().showing = dialog->state().visible = false;
  }
}

TEST_F(UiActionsTest, APointerPressLandsOnlyInsideTheControlAndOnTheScreen) {
  // A GTK 3 window wider than the screen: "Deep 17" lies past the screen's right edge, "Edge"
  // across it, "Near" inside.
  sys->screen_rect = platform::AxRect{0, 0, 1280, 800};
  platform::AxStates st;
  st.answered = st.showing = st.visible = st.sensitive = st.enabled = st.focusable = true;
  auto button = [&](const char* name, double x, double w) {
    auto b = window->add(app->make());
    b->title(name).role("AXButton").pointer_button().position(x, 100).size(w, 30).states(st);
    b->on_press([](FakeAx& e) { e.state().focused = true; });
    return b;
  };
  auto deep = button("Deep 17", 1300, 80);
  auto edge = button("Edge", 1240, 80);
  auto near = button("Near", 100, 80);
  sys->log->calls.clear();
  auto r = ui("orvu_ui_click", {{"name", "Deep 17"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"],
            "'Deep 17' is out of view: its place lies outside the screen · refusing to drive: a click there would land "
            "on whatever lies at the screen's edge; move or resize its window so the control shows on the screen "
            "first");
  for (const auto& call : sys->log->calls) EXPECT_EQ(call.rfind("click:", 0), std::string::npos) << call;
  EXPECT_FALSE(deep->state().focused);
  // Across the edge: the centre of the part on the screen.
  sys->log->calls.clear();
  EXPECT_EQ(ui("orvu_ui_click", {{"name", "Edge"}})["ok"], true);
  EXPECT_EQ(acts(sys->log->calls), std::vector<std::string>{"click:Edge@1260,115"});
  // Another window over its place: refused, said so.
  near->pointer_button(platform::kAxCovered);
  EXPECT_EQ(ui("orvu_ui_click", {{"name", "Near"}})["error"],
            "'Near' is out of view: another window lies over its place · refusing to drive: bring its window to the "
            "front first");
  // Sent, and nothing reads back (it had the focus already): sent, not confirmed, never done, and
  // clicked once.
  near->pointer_button();
  near->state().focused = true;
  near->on_press(nullptr);
  sys->log->calls.clear();
  auto unconfirmed = ui("orvu_ui_click", {{"name", "Near"}});
  EXPECT_EQ(unconfirmed["ok"], false);
  EXPECT_EQ(unconfirmed["error"],
            "the click on 'Near' was sent with the pointer but could not be confirmed: nothing readable changed (its "
            "states, the texts, values and states in its window, the application's windows and their titles); check "
            "the application before pressing again");
  EXPECT_EQ(acts(sys->log->calls), std::vector<std::string>{"click:Near@140,115"});
  // Any effect the application shows confirms it, wherever it shows: a display beside the button,
  // the window's title, a number, a new window. The button itself stays as it was.
  auto display = window->add(app->make());
  display->role("AXStaticText").value("7");
  auto slider = window->add(app->make());
  slider->role("AXSlider").number("10");
  const std::vector<std::pair<std::string, std::function<void()>>> effects = {
      {"display", [&] { display->value("77"); }},
      {"title", [&] { window->title("Editor *"); }},
      {"number", [&] { slider->number("11"); }},
      {"new window", [&] { app->add(app->make())->title("Preferences").role("AXWindow"); }},
  };
  for (const auto& entry : effects) {
    const std::string& what = entry.first;
    const std::function<void()>& effect = entry.second;
    near->on_press([&effect](FakeAx&) { effect(); });
    sys->log->calls.clear();
    auto done = ui("orvu_ui_click", {{"name", "Near"}});
    EXPECT_EQ(done["ok"], true) << what << ": " << done.dump();
    EXPECT_EQ(acts(sys->log->calls), std::vector<std::string>{"click:Near@140,115"}) << what;
  }
  // A tool tip that comes up over the button is no effect.
  near->on_press([&](FakeAx&) { app->add(app->make())->title("Opens the file").role("AXToolTip"); });
  EXPECT_EQ(ui("orvu_ui_click", {{"name", "Near"}})["ok"], false);
}

// Keys that run `on_key` for each key pressed (by virtual-key code) and are taken at once.
class ScriptedKeys : public platform::KeySink {
 public:
  explicit ScriptedKeys(std::function<void(uint16_t)> on_key) : on_key_(std::move(on_key)) {}
  Status open() override { return Status::ok(); }
  bool key(uint16_t vk, bool down, uint64_t) override {
    if (down) on_key_(vk);
    return true;
  }
  bool character(char32_t, bool, uint64_t) override { return true; }
  void pause_ms(uint64_t) override {}
  platform::KeysTaken wait_taken(std::chrono::milliseconds, const std::function<bool()>&) override {
    return platform::KeysTaken::Taken;
  }
  void close() override {}

 private:
  std::function<void(uint16_t)> on_key_;
};

TEST_F(UiActionsTest, AnOpenMenuIsClosedBeforeAPointerPressAndItsClosingIsNoEffect) {
  using OpenPopup = platform::AxElement::OpenPopup;
  sys->screen_rect = platform::AxRect{0, 0, 1280, 800};
  platform::AxStates st;
  st.answered = st.showing = st.visible = st.sensitive = st.enabled = st.focusable = st.focused = true;
  auto add = window->add(app->make());
  add->title("Add").role("AXButton").pointer_button().position(100, 100).size(80, 30).states(st);
  // The open menu is a window of the application that hides as it closes.
  auto menu = app->add(app->make());
  platform::AxStates shown;
  shown.answered = shown.showing = shown.visible = true;
  menu->title("File").role("AXWindow").states(shown);
  int escapes = 0, levels = 2;
  add->popups([&]() -> std::optional<OpenPopup> { return levels > 0 ? OpenPopup::Menu : OpenPopup::Nothing; });
  fakes->keys->make = [&] {
    return std::make_unique<ScriptedKeys>([&](uint16_t vk) {
      if (vk != 0x1B) return;
      ++escapes;
      // A submenu closes a level at a time; the last Escape closes the menu's window.
      if (levels > 0 && --levels == 0) menu->state().showing = menu->state().visible = false;
    });
  };
  // The press itself changes nothing readable: the closing alone is never taken for it.
  sys->log->calls.clear();
  auto r = ui("orvu_ui_click", {{"name", "Add"}});
  EXPECT_EQ(escapes, 2);
  EXPECT_EQ(acts(sys->log->calls), std::vector<std::string>{"click:Add@140,115"});
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["error"],
            "the click on 'Add' was sent with the pointer but could not be confirmed: nothing readable changed (its "
            "states, the texts, values and states in its window, the application's windows and their titles); check "
            "the application before pressing again · a menu of the application was open: it was closed first "
            "(Escape)");
  // A press with an effect after the menu closed is done, and its row says the menu was closed.
  auto count = window->add(app->make());
  count->role("AXStaticText").value("Count 0");
  int pressed = 0;
  add->on_press([&](FakeAx&) { count->value("Count " + std::to_string(++pressed)); });
  levels = 1;
  menu->state().showing = menu->state().visible = true;
  EXPECT_EQ(ui("orvu_ui_click", {{"name", "Add"}})["ok"], true);
  EXPECT_EQ(last_action().command, "role=None class=None · a menu of the application was open: it was closed first (Escape)");
  // A menu that stays open is refused and nothing is clicked.
  levels = 1000;
  escapes = 0;
  sys->log->calls.clear();
  r = ui("orvu_ui_click", {{"name", "Add"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"],
            "a menu of the application was open and did not close with Escape · refusing to drive: 'Add' was not "
            "clicked (the click would only have closed the menu); close the menu first");
  EXPECT_EQ(escapes, app_driver::kMenuEscapes);
  EXPECT_TRUE(acts(sys->log->calls).empty()) << ::testing::PrintToString(sys->log->calls);
  // Only a tool tip: no Escape (it would reach the focused control), and the press goes ahead.
  add->popups([] { return std::optional<OpenPopup>(OpenPopup::ToolTip); });
  escapes = 0;
  EXPECT_EQ(ui("orvu_ui_click", {{"name", "Add"}})["ok"], true);
  EXPECT_EQ(escapes, 0);
  // A popover open in the window takes the click as a menu does: closed first, and said so.
  bool popover_open = true;
  add->popups([&]() -> std::optional<OpenPopup> { return popover_open ? OpenPopup::Popover : OpenPopup::Nothing; });
  fakes->keys->make = [&] {
    return std::make_unique<ScriptedKeys>([&](uint16_t vk) {
      if (vk != 0x1B) return;
      ++escapes;
      popover_open = false;
    });
  };
  EXPECT_EQ(ui("orvu_ui_click", {{"name", "Add"}})["ok"], true);
  EXPECT_EQ(escapes, 1);
  EXPECT_EQ(last_action().command, "role=None class=None · a menu of the application was open: it was closed first (Escape)");
}

TEST_F(UiActionsTest, WhatChangesByItselfBeforeAPointerPressIsNoEffectOfIt) {
  sys->screen_rect = platform::AxRect{0, 0, 1280, 800};
  platform::AxStates st;
  st.answered = st.showing = st.visible = st.sensitive = st.enabled = st.focusable = st.focused = true;
  auto copy = window->add(app->make());
  copy->title("Copy").role("AXButton").pointer_button().position(100, 100).size(80, 30).states(st);
  // A clock beside it, ticking every 100 ms of the platform's time.
  auto clock = window->add(app->make());
  clock->role("AXStaticText").value_by([this] { return "Elapsed " + std::to_string(fakes->clock->now / 100); });
  auto r = ui("orvu_ui_click", {{"name", "Copy"}});
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_NE(r["error"].get<std::string>().find("could not be confirmed"), std::string::npos) << r.dump();
  // What keeps still still confirms a press.
  auto display = window->add(app->make());
  display->role("AXStaticText").value("0");
  copy->on_press([&](FakeAx&) { display->value("1"); });
  EXPECT_EQ(ui("orvu_ui_click", {{"name", "Copy"}})["ok"], true);
}

TEST_F(UiActionsTest, AButtonThatDoesNotShowIsOpenedThroughWhatHoldsItOrRefusedInWords) {
  // A push button in a closed popover: parked at INT_MIN, not showing.
  sys->screen_rect = platform::AxRect{0, 0, 1280, 800};
  platform::AxStates hidden;
  hidden.answered = hidden.visible = hidden.sensitive = hidden.enabled = hidden.focusable = true;
  auto prefs = window->add(app->make());
  prefs->title("Preferences").role("AXButton").pointer_button().states(hidden);
  prefs->position(-2147483648.0, -2147483648.0).size(1, 1);
  // Nothing opens it: refused in words, nothing clicked.
  auto r = ui("orvu_ui_click", {{"name", "Preferences"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"],
            "'Preferences' does not show on the screen (nor does a menu that leads to it, once opened) · refusing to "
            "drive: nothing was clicked; open what holds it first");
  EXPECT_EQ(sys->log->calls.back(), "reveal:Preferences");
  // Its popover opens: it is clicked where it then shows, and the popover closing reads back.
  prefs->on_reveal([](FakeAx& e) {
    e.position(600, 60).size(120, 30);
    e.state().showing = true;
  });
  prefs->on_press([](FakeAx& e) { e.state().showing = false; });
  sys->log->calls.clear();
  r = ui("orvu_ui_click", {{"name", "Preferences"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(acts(sys->log->calls), (std::vector<std::string>{"reveal:Preferences", "click:Preferences@660,75"}));
}

TEST_F(UiActionsTest, PressPointIsInsideBothThePlaceAndTheScreen) {
  const platform::AxRect screen{0, 0, 1280, 800};
  struct Case {
    platform::AxRect place;
    std::optional<std::pair<int, int>> point;
  };
  for (const Case& c : {Case{{100, 100, 80, 30}, std::make_pair(140, 115)},
                        Case{{1240, 100, 80, 30}, std::make_pair(1260, 115)},
                        Case{{1280, 100, 80, 30}, std::nullopt},
                        Case{{1864, 100, 80, 30}, std::nullopt},
                        Case{{-60, 790, 80, 30}, std::make_pair(10, 795)},
                        Case{{100, 100, 0, 30}, std::nullopt},
                        Case{{-2147483648.0, -2147483648.0, 80, 30}, std::nullopt}})
    EXPECT_EQ(app_driver::press_point(c.place, screen), c.point) << c.place.x << "," << c.place.y;
  // A screen that cannot be read: the place alone.
  EXPECT_EQ(app_driver::press_point({1864, 100, 80, 30}, std::nullopt), std::make_pair(1904, 115));
}

// A combo box with a list of three choices, showing the first; the items' states as Qt and GTK
// answer them (showing, selectable).
struct Combo {
  std::shared_ptr<FakeAx> box, list;
  std::vector<std::shared_ptr<FakeAx>> items;
};
Combo add_combo(FakeAx& window, FakeAx& app, std::vector<std::string> labels) {
  Combo c;
  c.box = window.add(app.make());
  c.box->title(labels.front()).role("AXPopUpButton");
  c.box->state().answered = c.box->state().sensitive = c.box->state().showing = true;
  c.list = c.box->add(app.make());
  c.list->role("AXList");
  double y = 200;
  for (const auto& l : labels) {
    auto item = c.list->add(app.make());
    item->title(l).role("AXListItem").position(300, y).size(100, 20);
    item->state().answered = item->state().sensitive = item->state().showing = item->state().selectable = true;
    y += 20;
    c.items.push_back(item);
  }
  return c;
}

TEST_F(UiActionsTest, AComboBoxChoiceIsMadeThroughTheComboBoxAndReadBackFromIt) {
  sys->screen_rect = platform::AxRect{0, 0, 1280, 800};
  // GTK 3: the combo box's own selection takes the item's index in its list.
  // It is named by its label ("Fruit"), apart from its value: what its selection holds is read.
  Combo gtk = add_combo(*window, *app, {"Apple", "Banana", "Cherry"});
  gtk.box->title("Fruit").selection(gtk.items[0]);
  gtk.box->on_select_child([&](FakeAx& box, size_t i) { box.selection(gtk.items[i]); });
  auto r = ui("orvu_ui_select", {{"name", "Banana"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(app_driver::combo_box_value(*gtk.box), "Banana");
  for (const auto& call : sys->log->calls) EXPECT_EQ(call.rfind("select:", 0), std::string::npos) << call;
  // A choice that does not take says what the combo box holds, never its label.
  gtk.box->on_select_child([](FakeAx&, size_t) {});
  r = ui("orvu_ui_select", {{"name", "Cherry"}});
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["error"], "choosing 'Cherry' changed nothing: the combo box still shows 'Banana' afterwards");
  // One whose value cannot be read at all: a name that changes to the item is its value; a name that
  // stays says nothing either way.
  Combo bare = add_combo(*window, *app, {"Small", "Large"});
  bare.box->title("Size");
  bare.box->on_select_child([&](FakeAx& box, size_t i) { box.title(bare.items[i]->label()); });
  EXPECT_EQ(ui("orvu_ui_select", {{"name", "Large"}})["ok"], true);
  bare.box->on_select_child([](FakeAx&, size_t) {});
  r = ui("orvu_ui_select", {{"name", "Small"}});
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["error"],
            "choosing 'Small' could not be checked: the combo box's value cannot be read back, so whether it holds the "
            "item is unknown; check the application before choosing again");

  // Qt: no selection on the combo box; opened with its action, the item clicked in the popup, and
  // the popup closed by the choice.
  sys->log->calls.clear();
  Combo qt = add_combo(*window, *app, {"Windows", "Fusion", "Breeze"});
  qt.box->qt();
  qt.box->on_press([](FakeAx& box) { box.state().expanded = !box.state().expanded; });
  for (auto& item : qt.items)
    item->pointer_button().on_press([&qt](FakeAx& it) {
      qt.box->title(it.label());
      qt.box->state().expanded = false;
    });
  r = ui("orvu_ui_select", {{"name", "Fusion"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(qt.box->label(), "Fusion");
  EXPECT_FALSE(qt.box->state().expanded);
  EXPECT_EQ(acts(sys->log->calls), (std::vector<std::string>{"choose:Windows#1", "press:Windows:AXPress",
                                                        "popup-click:Fusion@350,230"}));

  // A click the popup ignores: no choice, said so, and the popup opened for it is closed again.
  sys->log->calls.clear();
  qt.items[2]->on_press(nullptr);
  r = ui("orvu_ui_select", {{"name", "Breeze"}});
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["error"], "choosing 'Breeze' changed nothing: the combo box still shows 'Fusion' afterwards");
  EXPECT_FALSE(qt.box->state().expanded);
  EXPECT_EQ(std::count(sys->log->calls.begin(), sys->log->calls.end(), "press:Fusion:AXPress"), 2);
  EXPECT_FALSE(qt.items[2]->state().selected);
}

TEST_F(UiActionsTest, TypingAnswersByWhatTheFieldHoldsAfterwards) {
  // The write answered an error, and the field never shows the keyboard focus (no key is sent),
  // but it holds the text (a toolkit that applied the write all the same): done.
  field->set_result(platform::kAxFailure).value("typed");
  field->state().focusable = true;
  field->state().answered = field->state().sensitive = true;
  field->ignores_set();
  auto r = ui("orvu_ui_type", {{"name", "Message"}, {"text", "typed"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  // Holding something else, it is a failure that says so.
  auto other = ui("orvu_ui_type", {{"name", "Message"}, {"text", "other"}});
  EXPECT_EQ(other["ok"], false) << other.dump();
}

TEST_F(UiActionsTest, SelectUsesTheSelectionOnlyAndNeverPressesOrToggles) {
  // A radio button or check box whose container cannot select, a file row that offers "activate":
  // selecting refuses, and nothing is pressed, picked or toggled.
  platform::AxStates off;
  off.checkable = off.selectable = off.showing = off.visible = true;
  auto radio = window->add(app->make());
  radio->title("Red").role("AXRadioButton").select_result(platform::kAxAttributeUnsupported).actions({"AXPick"});
  radio->states(off).on_press([](FakeAx& e) { e.state().checked = true; });
  check->states(off).select_result(platform::kAxAttributeUnsupported).on_press([](FakeAx& e) {
    e.state().checked = !e.state().checked;
  });
  auto file = window->add(app->make());
  file->title("report.txt").role("AXCell").select_result(platform::kAxFailure).actions({"AXConfirm"});
  for (const char* name : {"Red", "Enable Feature", "report.txt"}) {
    sys->log->calls.clear();
    auto r = ui("orvu_ui_select", {{"name", name}});
    EXPECT_EQ(r["ok"], false) << name;
    EXPECT_EQ(r["error"].get<std::string>().rfind("AXSelected=true failed: err=", 0), 0u) << r.dump();
    for (const auto& call : sys->log->calls) EXPECT_EQ(call.rfind("press:", 0), std::string::npos) << name << " " << call;
  }
  EXPECT_FALSE(radio->state().checked);
  EXPECT_FALSE(check->state().checked);
}

TEST_F(UiActionsTest, TypingIntoAButtonCheckBoxOrMenuItemPressesNothing) {
  platform::AxStates st;
  st.focusable = st.checkable = st.showing = st.visible = true;
  check->states(st).on_press([](FakeAx& e) { e.state().checked = !e.state().checked; });
  save->states(st);
  auto menu_item = window->add(app->make());
  menu_item->title("Quit").role("AXMenuItem").states(st);
  fakes->keys->make = [this] { return std::make_unique<FieldKeys>(field); };
  struct Case {
    std::string name, role;
  };
  for (const auto& c : std::vector<Case>{{"Save", "Button"}, {"Enable Feature", "CheckBox"}, {"Quit", "MenuItem"}}) {
    sys->log->calls.clear();
    auto r = ui("orvu_ui_type", {{"name", c.name}, {"text", "hello"}});
    EXPECT_EQ(r["ok"], false) << c.name;
    EXPECT_EQ(r["error"], "AXValue not settable for role=" + c.role) << r.dump();
    for (const auto& call : sys->log->calls) {
      EXPECT_EQ(call.rfind("press:", 0), std::string::npos) << call;
      EXPECT_EQ(call.rfind("focus:", 0), std::string::npos) << call;
      EXPECT_EQ(call.rfind("set:", 0), std::string::npos) << call;
    }
  }
  EXPECT_FALSE(check->state().checked);
  EXPECT_EQ(field->string_attr("AXValue").text, "old text");  // no key went anywhere
  // A control that offers editable text whatever its role is typed into.
  auto cell = window->add(app->make());
  cell->title("Amount").role("AXCell").editable_text();
  EXPECT_EQ(ui("orvu_ui_type", {{"name", "Amount"}, {"text", "42"}})["ok"], true);
  EXPECT_EQ(cell->string_attr("AXValue").text, "42");
}

TEST_F(UiActionsTest, AFullMatchOutOfViewIsScrolledIntoViewOrRefused) {
  // "Save As…" in view, "Save" scrolled below a list: the full match is scrolled to and pressed.
  platform::AxStates in_view;
  in_view.showing = in_view.visible = true;
  platform::AxStates away = in_view;
  away.showing = false;
  save->title("Save As…").states(in_view);
  auto pane = window->add(app->make());
  pane->role("AXScrollArea").position(0, 0).size(300, 100);
  auto below = pane->add(app->make());
  below->title("Save").role("AXButton").states(away);
  below->on_scroll([](FakeAx& e) { e.state().showing = true; });
  sys->log->calls.clear();
  auto r = ui("orvu_ui_click", {{"name", "Save"}, {"role", "Button"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["matched_name"], "Save");
  EXPECT_EQ(sys->log->calls, (std::vector<std::string>{"scroll:Save", "press:Save:AXPress"}));
  // One that does not come into view is refused, and the partial match is not taken instead.
  below->states(away).on_scroll([](FakeAx&) {});
  sys->log->calls.clear();
  r = ui("orvu_ui_click", {{"name", "Save"}, {"role", "Button"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["matched_name"], "Save");
  EXPECT_EQ(r["error"],
            "'Save' is out of view and could not be scrolled into view · refusing to drive: scroll it into view first");
  EXPECT_EQ(sys->log->calls, (std::vector<std::string>{"scroll:Save"}));
  auto b = ui("orvu_ui_get_bounds", {{"name", "Save"}, {"role", "Button"}});
  EXPECT_EQ(b["ok"], false);
  EXPECT_EQ(b["error"], r["error"]);
}

TEST_F(UiActionsTest, TheKillSwitchEndsTheSearchAndNothingIsDone) {
  for (int i = 0; i < 50; ++i) window->add(app->make())->title("row " + std::to_string(i));
  window->add(app->make())->title("Target").role("AXButton");
  int checks = 0;
  app_driver::UiSearchControl control;
  control.stop = [&] { return ++checks > 5; };
  sys->log->calls.clear();
  app_driver::UiAction click;
  auto r = app_driver::perform_ui_action(platform, query_named("Target"), click, control);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, app_driver::kStoppedByKillSwitchText);
  EXPECT_TRUE(sys->log->calls.empty());
  checks = 0;
  auto b = app_driver::read_ui_bounds(platform, query_named("Target"), control);
  EXPECT_EQ(b.error, app_driver::kStoppedByKillSwitchText);
}

TEST_F(UiActionsTest, ACutSearchNeverActsBelowTheBestScore) {
  // A near match early in a tree too large for the search's budget.
  auto list = window->add(app->make());
  list->title("Files").role("AXList");
  list->add(app->make())->title("report").role("AXCell");
  for (int i = 0; i < 6000; ++i) list->add(app->make())->title("file " + std::to_string(i)).role("AXCell");
  list->add(app->make())->title("Report").role("AXCell");
  sys->log->calls.clear();
  auto r = ui("orvu_ui_click", {{"name", "Report"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["matched_name"], "report");
  const std::string error = r["error"].get<std::string>();
  EXPECT_EQ(error.rfind("search cut short after 5000 elements in ", 0), 0u) << error;
  EXPECT_NE(error.find("best so far 'report' scoring 0.72, a full match scores 0.83"), std::string::npos) << error;
  EXPECT_TRUE(sys->log->calls.empty());  // nothing pressed
  // Nothing at all: the no-match answer says the search was cut.
  auto none = ui("orvu_ui_click", {{"name", "Missing"}});
  const std::string none_error = none["error"].get<std::string>();
  EXPECT_EQ(none_error.rfind("no matching AX element for name='Missing' role=None · search cut short after 5000 "
                             "elements in ",
                             0),
            0u)
      << none_error;
  // A full match met before the budget ran out is acted on.
  EXPECT_EQ(ui("orvu_ui_click", {{"name", "report"}})["ok"], true);
}

TEST_F(UiActionsTest, AFullMatchSeenInACutSearchIsActedOnEvenWhenNotShowing) {
  // A menu item of a closed menu (visible, not showing, parked off screen) early in a tree too
  // large for the budget: nothing met later could score higher, so the click goes to it.
  platform::AxStates closed_menu;
  closed_menu.visible = closed_menu.selectable = true;
  auto prefs = window->add(app->make());
  prefs->title("Preferences").role("AXMenuItem").states(closed_menu).position(-2147483648.0, -2147483648.0).size(1, 1);
  auto list = window->add(app->make());
  for (int i = 0; i < 6000; ++i) list->add(app->make())->title("file " + std::to_string(i)).role("AXCell");
  sys->log->calls.clear();
  auto r = ui("orvu_ui_click", {{"name", "Preferences"}, {"role", "MenuItem"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(sys->log->calls, std::vector<std::string>{"press:Preferences:AXPress"});
}

TEST_F(UiActionsTest, BoundsConversion) {
  save->position(10.7, -3.2).size(99.9, 20);
  auto r = ui("orvu_ui_get_bounds", {{"name", "Save"}});
  EXPECT_EQ(r.dump(), OJson({{"ok", true},
                             {"matched_name", "Save"},
                             {"matched_role", "Button"},
                             {"matched_score", ((0.25 * 0.5 + 0.55 * 1.0) + 0.05) + 0.1},
                             {"x", 10},
                             {"y", -3},
                             {"width", 99},
                             {"height", 20},
                             {"error", nullptr},
                             {"backend", "atspi"},
                             {"duration_ms", r["duration_ms"]}})
                          .dump());
  auto row = last_action();
  EXPECT_FALSE(row.command);
  EXPECT_FALSE(row.rollback);
  EXPECT_EQ(row.exit_code, 0);

  EXPECT_EQ(app_driver::to_i32_coordinate(std::nan("")), 0);
  EXPECT_EQ(app_driver::to_i32_coordinate(1e12), 2147483647);
  EXPECT_EQ(app_driver::to_i32_coordinate(-1e12), -2147483648);
  EXPECT_EQ(app_driver::to_i32_coordinate(-0.9), 0);
}

TEST_F(UiActionsTest, BoundsAttributeFailuresDropTheMatchFields) {
  using S = platform::PairAttr::State;
  struct Case {
    S pos, size;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{S::Absent, S::Value, "element has no AXPosition attribute"},
                                         {S::WrongType, S::Value, "AXValueGetValue failed for AXPosition (unexpected type)"},
                                         {S::Value, S::Absent, "element has no AXSize attribute"},
                                         {S::Value, S::WrongType, "AXValueGetValue failed for AXSize (unexpected type)"}}) {
    save->position(1, 2).size(3, 4).position_state(c.pos).size_state(c.size);
    auto r = ui("orvu_ui_get_bounds", {{"name", "Save"}});
    EXPECT_EQ(r["error"], c.error);
    EXPECT_TRUE(r["matched_name"].is_null());
    EXPECT_EQ(r["matched_score"], 0.0);
    EXPECT_EQ(r["x"], 0);
  }
}

TEST_F(UiActionsTest, GateRefusalsWriteNothingAndTouchNothing) {
  EXPECT_EQ(call_error("orvu_ui_click", {{"a", {{"name", "Save"}, {"token", "nah"}}}}),
            "missing or malformed approval token");
  kill_switch().set_flag(true);
  EXPECT_EQ(call_error("orvu_ui_click", {{"a", {{"name", "Save"}, {"token", "approve:"}}}}),
            "Orvu paused (kill switch) — un-pause in Permission Center to allow UI driving");
  EXPECT_EQ(action_rows(), 0);
  EXPECT_TRUE(sys->log->calls.empty());
}

TEST_F(UiActionsTest, ScopeGrantForUiControl) {
  grant("ui_control", std::nullopt);
  ui("orvu_ui_click", {{"name", "Save"}, {"token", "scope:ui_control"}});
  EXPECT_EQ(last_action().scope_grant, "ui_control");
}

TEST_F(UiActionsTest, RecordChecks) {
  EXPECT_EQ(call_error("orvu_ui_type", {{"a", {{"name", "Message"}, {"token", "approve:"}}}}),
            "invalid args `a` for command `orvu_ui_type`: missing field `text`");
  EXPECT_EQ(call_error("orvu_ui_click", {{"a", {{"name", "Save"}, {"highlight", "yes"}, {"token", "approve:"}}}}),
            "invalid args `a` for command `orvu_ui_click`: invalid type: string \"yes\", expected a boolean");
  // Bounds ignores highlight fields whatever their type.
  EXPECT_EQ(call("orvu_ui_get_bounds", {{"a", {{"name", "Nothing"}, {"highlight", "yes"}, {"token", "approve:"}}}})["ok"],
            false);
}

TEST_F(UiActionsTest, HighlightAnswersWithoutGate) {
  kill_switch().set_flag(true);
  auto r = call("orvu_highlight_bounds", {{"a", {{"x", 100}, {"y", 50}, {"w", 1}, {"h", 0}}}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["duration_ms"], 200);
  EXPECT_EQ(r["thickness_px"], 3);
  EXPECT_EQ(r["rect"].dump(), R"({"x":99,"y":49,"w":4,"h":4})");
  EXPECT_EQ(r["backend"], "not-implemented-linux");
  EXPECT_EQ(r["error"].get<std::string>().rfind("visual highlight not implemented on Linux yet", 0), 0u);
  EXPECT_NE(r["error"].get<std::string>().find("Actions still perform correctly, only the pre-flash preview is skipped."),
            std::string::npos);
  struct Case {
    uint64_t duration;
    int32_t thickness;
    uint64_t d_out;
    int32_t t_out;
  };
  for (auto c : std::vector<Case>{{10, 0, 30, 1}, {99999, 40, 5000, 12}, {500, 5, 500, 5}}) {
    auto h = call("orvu_highlight_bounds",
                  {{"a", {{"x", 0}, {"y", 0}, {"w", 10}, {"h", 10}, {"duration_ms", c.duration}, {"thickness_px", c.thickness}}}});
    EXPECT_EQ(h["duration_ms"], c.d_out);
    EXPECT_EQ(h["thickness_px"], c.t_out);
  }
  auto big = call("orvu_highlight_bounds", {{"a", {{"x", -2147483648LL}, {"y", 0}, {"w", 2147483647}, {"h", -5}}}});
  EXPECT_EQ(big["rect"].dump(), R"({"x":-2147483649,"y":-1,"w":2147483649,"h":4})");
  EXPECT_EQ(action_rows(), 0);
  EXPECT_EQ(call_error("orvu_highlight_bounds", {{"a", {{"x", 1}, {"y", 1}, {"w", 1}}}}),
            "invalid args `a` for command `orvu_highlight_bounds`: missing field `h`");
}

}  // namespace
}  // namespace velmo
