// Element search: labels, scores, roles, ties and the bounds of a walk.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "app_driver/action_rules.hpp"
#include "app_driver/ax_search.hpp"
#include "core/json.hpp"
#include "fake_ax.hpp"
#include "platform/atspi_roles.hpp"
#include "platform/platform.hpp"

namespace velmo {
namespace {

using app_driver::find_ax_element;
using app_driver::score_candidate;
using app_driver::UiElementQuery;
using testing::FakeAx;
using testing::FakeAxLog;

UiElementQuery query(std::string name, std::optional<std::string> role = std::nullopt,
                     std::optional<std::string> klass = std::nullopt) {
  UiElementQuery q;
  q.name = std::move(name);
  q.role = std::move(role);
  q.klass = std::move(klass);
  return q;
}

struct ManualMono : platform::MonotonicClock {
  int64_t ns = 0;
  int64_t now_ns() override { return ns; }
};

std::shared_ptr<FakeAx> root() {
  auto r = std::make_shared<FakeAx>(std::make_shared<FakeAxLog>());
  r->role("AXApplication");
  return r;
}

TEST(AxSearch, ReachableScoresAndTheirPrintedForms) {
  struct Case {
    std::string label;
    std::optional<std::string> role;
    std::optional<std::string> klass;
    double score;
    std::string printed;
  };
  // Name "Save" against each label; role "Button" or none; class "" (raises), "x" or none.
  const std::vector<Case> cases = {
      {"Save", "Button", "", 1.0, "1.00"},         {"Save", "Button", std::nullopt, 0.95, "0.95"},
      {"Save", std::nullopt, "", 0.875, "0.88"},   {"Save", std::nullopt, "x", 0.825, "0.83"},
      {"save", "Button", "", 0.89, "0.89"},        {"save", "Button", std::nullopt, 0.84, "0.84"},
      {"save", std::nullopt, "", 0.765, "0.77"},   {"save", std::nullopt, std::nullopt, 0.715, "0.72"},
      {"Save As…", "Button", "", 0.78, "0.78"},   {"Save As…", "Button", std::nullopt, 0.73, "0.73"},
      {"Save As…", std::nullopt, "", 0.655, "0.66"}, {"Save As…", std::nullopt, std::nullopt, 0.605, "0.60"},
      {"Quick save", "Button", "", 0.67, "0.67"},    {"Quick save", "Button", std::nullopt, 0.62, "0.62"},
      {"Quick save", std::nullopt, "", 0.545, "0.55"}, {"Quick save", std::nullopt, "x", 0.495, "0.49"},
  };
  for (const auto& c : cases) {
    auto s = score_candidate(query("Save", c.role, c.klass), c.label, "Button");
    ASSERT_TRUE(s) << c.label;
    EXPECT_NEAR(*s, c.score, 1e-12) << c.label;
    EXPECT_EQ(fmt::format("{:.2f}", *s), c.printed) << c.label;
  }
  // Printed 0.55 but still below the threshold.
  auto s = score_candidate(query("Save", std::nullopt, ""), std::string("Quick save"), "Button");
  EXPECT_LT(*s, app_driver::kMinMatchScore);
  // The exact double of the order the score is computed in.
  EXPECT_EQ(*score_candidate(query("Save", "Button"), std::string("Save"), "Button"), 0.9500000000000001);
  EXPECT_EQ(core::OJson(*score_candidate(query("Save", "Button"), std::string("Save"), "Button")).dump(),
            "0.9500000000000001");
}

TEST(AxSearch, CandidateRules) {
  EXPECT_FALSE(score_candidate(query("Save As"), std::string("Save"), "Button"));
  EXPECT_FALSE(score_candidate(query(""), std::string("Save"), "Button"));
  EXPECT_FALSE(score_candidate(query("Save"), std::string(""), "Button"));
  EXPECT_FALSE(score_candidate(query("Save"), std::nullopt, "Button"));
  // Role compare: same length, ASCII case folded.
  EXPECT_TRUE(score_candidate(query("Save", "button"), std::string("Save"), "Button"));
  EXPECT_TRUE(score_candidate(query("Save", "BUTTON"), std::string("Save"), "Button"));
  EXPECT_FALSE(score_candidate(query("Save", "AXButton"), std::string("Save"), "Button"));
  EXPECT_TRUE(score_candidate(query("Save", ""), std::string("Save"), ""));
  EXPECT_FALSE(score_candidate(query("Save", "Button"), std::string("Save"), ""));
  // Full Unicode lower-casing for the name rules.
  EXPECT_NEAR(*score_candidate(query("ÉTÉ"), std::string("été"), "Text"), 0.715, 1e-12);
}

TEST(AxSearch, ANameMatchesInsideALabelOnlyWhereAWordStarts) {
  struct Case {
    std::string name, label;
    bool candidate;
  };
  for (const auto& c : std::vector<Case>{{"OK", "Insert Bookmark", false},
                                         {"OK", "Click OK", true},
                                         {"ok", "Cancel/OK", true},
                                         {"Save", "Autosave", false},
                                         {"Save", "Auto-save", true},
                                         {"save", "Save As…", true},  // a prefix starts the label's first word
                                         {"été", "Fin d'été", true},
                                         {"été", "Fin de l'Xété", false},
                                         {"été", "Ça été", true},
                                         {"ok", "Bookmark ok", true},  // a later occurrence at a word's start
                                         {"2", "F12", false},
                                         {"2", "Page 2", true}}) {
    EXPECT_EQ(score_candidate(query(c.name, "Button"), c.label, "Button").has_value(), c.candidate)
        << c.name << " in " << c.label;
  }
}

TEST(AxSearch, RoleTable) {
  // Queries name the control types a user knows; the AT-SPI roles that applications answer reach
  // them through the AX roles the platform maps them to.
  struct Case {
    std::string atspi_role, control;
  };
  for (const auto& c : std::vector<Case>{{"push button", "Button"},
                                         {"toggle button", "CheckBox"},
                                         {"check box", "CheckBox"},
                                         {"entry", "Edit"},
                                         {"password text", "Edit"},
                                         {"text", "Edit"},
                                         {"label", "Text"},
                                         {"menu item", "MenuItem"},
                                         {"combo box", "ComboBox"},
                                         {"table cell", "DataItem"},
                                         {"frame", "Window"},
                                         {"dialog", "Window"},
                                         {"page tab list", "TabItem"},
                                         {"panel", "Group"}}) {
    auto r = root();
    auto el = r->add(r->make());
    el->title("Target").role(platform::ax_role_for_atspi_role(c.atspi_role));
    auto m = find_ax_element(r, query("Target", c.control), 0);
    ASSERT_TRUE(m) << c.atspi_role;
    EXPECT_EQ(m->role, c.control) << c.atspi_role;
    // The control type is matched in any letter case, never by the AX role itself.
    std::string upper = c.control;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(find_ax_element(r, query("Target", upper), 0)) << c.atspi_role;
    EXPECT_FALSE(find_ax_element(r, query("Target", el->string_attr("AXRole").text), 0)) << c.atspi_role;
  }
  // A role the table does not know loses its "AX"; a role without it stays as it is.
  EXPECT_EQ(app_driver::ax_role_to_control_type("AXToolbar"), "Toolbar");
  EXPECT_EQ(app_driver::ax_role_to_control_type("AX"), "");
  EXPECT_EQ(app_driver::ax_role_to_control_type("Custom"), "Custom");
  EXPECT_EQ(app_driver::ax_role_to_control_type(""), "");
}

TEST(AxSearch, LabelIsTitleElseDescription) {
  auto r = root();
  auto empty_title = r->add(r->make());
  empty_title->title("").description("Save").role("AXButton");
  EXPECT_FALSE(find_ax_element(r, query("Save"), 0));

  auto no_title = r->add(r->make());
  no_title->description("Save").role("AXButton");
  auto m = find_ax_element(r, query("Save"), 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->element.get(), no_title.get());

  // A title of another type falls back to the description too.
  auto r2 = root();
  auto wrong = r2->add(r2->make());
  wrong->attr("AXTitle", platform::StrAttr::wrong_type()).description("Open").role("AXButton");
  EXPECT_TRUE(find_ax_element(r2, query("Open"), 0));
}

TEST(AxSearch, MissingRoleMatchesOnlyAnEmptyQueryRole) {
  auto r = root();
  r->add(r->make())->title("Save");
  EXPECT_FALSE(find_ax_element(r, query("Save", "Button"), 0));
  EXPECT_TRUE(find_ax_element(r, query("Save", ""), 0));
  EXPECT_TRUE(find_ax_element(r, query("Group"), 0) == std::nullopt);
}

TEST(AxSearch, GroupRoleMatchesAxGroup) {
  auto r = root();
  r->add(r->make())->title("Toolbar area").role("AXGroup");
  auto m = find_ax_element(r, query("Toolbar area", "Group"), 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->role, "Group");
}

TEST(AxSearch, EqualScoresGoToTheFirstInPreOrder) {
  auto r = root();
  auto parent = r->add(r->make());
  parent->title("OK").role("AXButton");
  auto child = parent->add(r->make());
  child->title("OK").role("AXButton");
  auto sibling = r->add(r->make());
  sibling->title("OK").role("AXButton");
  auto m = find_ax_element(r, query("OK", "Button"), 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->element.get(), parent.get());
  // A better score later wins.
  auto exact = r->add(r->make());
  exact->title("ok").role("AXButton");
  EXPECT_EQ(find_ax_element(r, query("ok", "Button"), 0)->element.get(), exact.get());
}

// A chain of groups with the button "Deep" at `depth`.
std::shared_ptr<FakeAx> chain(int depth) {
  auto r = root();
  auto cur = r;
  for (int d = 1; d <= depth; ++d) {
    auto next = cur->add(r->make());
    next->role("AXGroup");
    cur = next;
  }
  cur->title("Deep").role("AXButton");
  return r;
}

TEST(AxSearch, DeepControlsAreReachedAndOnlyAMalformedDepthStopsTheWalk) {
  // Where real toolkits put their controls (GTK 4 buttons at 9, web list options at 11, GTK 4
  // preference switches at 25); the level bound only stops a malformed tree.
  for (int depth : {6, 9, 11, 16, 25, 40}) EXPECT_TRUE(find_ax_element(chain(depth), query("Deep"), 0)) << depth;
  EXPECT_TRUE(find_ax_element(chain(platform::kMaxTreeDepth), query("Deep"), 0));
  EXPECT_FALSE(find_ax_element(chain(platform::kMaxTreeDepth + 1), query("Deep"), 0));
  app_driver::SearchLimits shallow;
  shallow.max_depth = 5;
  EXPECT_TRUE(find_ax_element(chain(5), query("Deep"), 0, shallow));
  EXPECT_FALSE(find_ax_element(chain(6), query("Deep"), 0, shallow));
}

TEST(AxSearch, OddChildrenAreSkipped) {
  auto r = root();
  r->add_null_child();
  auto leaf = r->add(r->make());
  leaf->children_state(platform::ChildrenAttr::State::NotArray);
  leaf->title("Leaf");
  EXPECT_TRUE(find_ax_element(r, query("Leaf"), 0));
}

TEST(AxSearch, BestBelowThresholdIsStillReturned) {
  auto r = root();
  r->add(r->make())->title("Quick save").role("AXButton");
  auto m = find_ax_element(r, query("Save", std::nullopt, "x"), 0);
  ASSERT_TRUE(m);
  EXPECT_NEAR(m->score, 0.495, 1e-12);
  EXPECT_EQ(m->name, "Quick save");
}

TEST(AxSearch, WalkStopsAtItsBounds) {
  auto r = root();
  for (int i = 0; i < 100; ++i) r->add(r->make())->title("item " + std::to_string(i));
  r->add(r->make())->title("Target");
  app_driver::SearchLimits few;
  few.max_nodes = 50;
  EXPECT_FALSE(find_ax_element(r, query("Target"), 0, few));
  app_driver::SearchLimits expired;
  expired.expired = [] { return true; };
  EXPECT_FALSE(find_ax_element(r, query("Target"), 0, expired));
  EXPECT_TRUE(find_ax_element(r, query("Target"), 0));
}

TEST(AxSearch, DefaultWalkVisitsEveryElementDownToTheDepth) {
  // A large tree: the best match sits after tens of thousands of weaker ones.
  auto r = root();
  for (int i = 0; i < 30000; ++i) r->add(r->make())->title("Target copy").role("AXButton");
  auto best = r->add(r->make());
  best->title("Target").role("AXButton");
  auto m = find_ax_element(r, query("Target", "Button"), 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->element.get(), best.get());
}

// Two windows with a "Close" button each; the second one is in front.
struct TwoWindows {
  std::shared_ptr<FakeAx> app = root();
  std::shared_ptr<FakeAx> main = app->add(app->make());
  std::shared_ptr<FakeAx> dialog = app->add(app->make());
  std::shared_ptr<FakeAx> main_close, dialog_close;
  TwoWindows() {
    main->title("Untitled - Mousepad").role("AXWindow");
    dialog->title("Find and Replace").role("AXWindow");
    main_close = main->add(app->make());
    main_close->title("Close").role("AXButton");
    dialog_close = dialog->add(app->make());
    dialog_close->title("Close").role("AXButton");
  }
};

TEST(AxSearch, TheWindowInFrontWinsTies) {
  {
    TwoWindows t;  // nothing says which is in front: creation order
    EXPECT_EQ(app_driver::find_in_application(t.app, query("Close", "Button"), std::nullopt)->element.get(),
              t.main_close.get());
  }
  {
    TwoWindows t;
    t.dialog->active();
    EXPECT_EQ(app_driver::find_in_application(t.app, query("Close", "Button"), "Untitled - Mousepad")->element.get(),
              t.dialog_close.get());
  }
  {
    TwoWindows t;  // no active state: the title the window manager reports
    EXPECT_EQ(app_driver::find_in_application(t.app, query("Close", "Button"), "Find and Replace")->element.get(),
              t.dialog_close.get());
    // A better match behind it still wins: only ties go to the front.
    t.main_close->title("close me");
    EXPECT_EQ(app_driver::find_in_application(t.app, query("close me"), "Find and Replace")->element.get(),
              t.main_close.get());
  }
  {
    TwoWindows t;  // the budget is spent on the window in front first
    t.dialog->active();
    app_driver::SearchLimits three;
    three.max_nodes = 3;
    EXPECT_EQ(app_driver::find_in_application(t.app, query("Close"), std::nullopt, three)->element.get(),
              t.dialog_close.get());
  }
}

TEST(AxSearch, CommandBudgetsCutAHugeTreeOnNodesOrTime) {
  auto r = root();
  for (int i = 0; i < 20000; ++i) r->add(r->make())->title("row " + std::to_string(i));
  ManualMono mono;
  auto by_nodes = app_driver::ui_search_limits(mono);
  EXPECT_FALSE(find_ax_element(r, query("row 19999"), 0, by_nodes));
  EXPECT_TRUE(find_ax_element(r, query("row 4998"), 0, app_driver::ui_search_limits(mono)));
}

// Limits whose clock moves `step_ns` per element read (an application answering at that pace).
app_driver::SearchLimits paced(ManualMono& mono, int64_t step_ns, size_t nodes, std::chrono::nanoseconds cap) {
  mono.ns = 0;
  auto l = app_driver::ui_search_limits(mono, nodes, std::chrono::milliseconds(400), cap);
  auto inner = l.expired;
  l.expired = [&mono, step_ns, inner] {
    mono.ns += step_ns;
    return inner();
  };
  return l;
}

TEST(AxSearch, TheElementBudgetEndsASearchWhateverThePaceUpToTheCap) {
  // A flat window of labels with the row looked for among them. Every pace reads the whole element
  // budget (a loaded machine answering 1 ms an element once cut every search at its 2,000th
  // element); only a pace that would outlast the cap is cut by time.
  auto r = root();
  for (int i = 0; i < 4000; ++i) r->add(r->make())->title("row " + std::to_string(i));
  const size_t nodes = 3000;
  const auto cap = std::chrono::seconds(10);
  struct Case {
    int64_t step_ns;
    int row;
    bool found;
  } cases[] = {
      {50'000, 2990, true},        // fast
      {1'000'000, 2990, true},     // 3 s for the budget: past any floor, within the cap
      {3'000'000, 2990, true},     // 9 s
      {1'000'000, 3010, false},    // past the element budget
      {100'000'000, 90, true},     // 10 s holds about 100 elements
      {100'000'000, 110, false},
  };
  for (const Case& c : cases) {
    ManualMono mono;
    auto out = app_driver::search_application(r, query("row " + std::to_string(c.row)), std::nullopt,
                                              paced(mono, c.step_ns, nodes, cap));
    EXPECT_EQ(out.best.has_value(), c.found) << c.step_ns << " ns, row " << c.row;
    if (!c.found) {
      EXPECT_TRUE(out.cut);
      EXPECT_LE(out.visited, nodes);
    }
    EXPECT_LE(mono.ns, std::chrono::nanoseconds(cap).count() + c.step_ns);
  }
  // Each call is bounded by what is left of the cap: a slow first answer is what tells a slow
  // application.
  ManualMono mono;
  auto l = app_driver::ui_search_limits(mono);
  EXPECT_GE(l.remaining_ms(), 20'000);
}

TEST(AxSearch, AToolkitWithoutShowingStatesShowsWhatIsInsideItsWindow) {
  // GTK 4 sets "showing" on its window and only "visible" on what the window holds, with places
  // relative to the window: a control inside the window is seen, a twin outside it (a page not
  // shown) is not, and the walk ends at the first one inside.
  auto app = root();
  auto win = app->add(app->make());
  platform::AxStates window_states, visible_only;
  window_states.visible = window_states.showing = true;
  visible_only.visible = true;
  win->title("Text Editor").role("AXWindow").states(window_states).position(0, 0).size(800, 600);
  auto panel = win->add(app->make());
  panel->role("AXGroup").states(visible_only).position(0, 0).size(800, 600);
  auto hidden_page = panel->add(app->make());
  auto away = hidden_page->add(app->make());
  away->title("Open").role("AXButton").states(visible_only).position(900, 40).size(60, 30);
  auto shown = panel->add(app->make());
  shown->title("Open").role("AXButton").states(visible_only).position(10, 40).size(60, 30);
  auto later = panel->add(app->make());
  for (int i = 0; i < 50; ++i) later->add(app->make())->title("row " + std::to_string(i));
  auto out = app_driver::search_application(app, query("Open", "Button"), std::nullopt);
  ASSERT_TRUE(out.best);
  EXPECT_EQ(out.best->element.get(), shown.get());
  EXPECT_TRUE(out.best->showing);
  EXPECT_LT(out.visited, 10u) << "the walk went on past a showing full match";
  // A toolkit that sets "showing" on what shows keeps its word: where the window's contents say
  // they show, a control that does not say so is not taken as showing.
  platform::AxStates shows = visible_only;
  shows.showing = true;
  panel->states(shows);
  auto gtk3 = app_driver::search_application(app, query("Open", "Button"), std::nullopt);
  ASSERT_TRUE(gtk3.best);
  EXPECT_FALSE(gtk3.best->showing);
}

platform::AxStates showing_states(bool showing) {
  platform::AxStates st;
  st.showing = st.visible = showing;
  return st;
}

TEST(AxSearch, AHiddenTwinNeverWinsOverAShowingOne) {
  // GTK 3 keeps an unmapped "Close" ahead of the visible one: not showing, or parked at INT_MIN.
  struct Case {
    std::string what;
    std::function<void(FakeAx&)> hide;
  };
  const std::vector<Case> cases = {
      {"not showing", [](FakeAx& e) { e.states(showing_states(false)); }},
      {"off screen", [](FakeAx& e) { e.position(-2147483648.0, -2147483648.0).size(20, 20); }},
      {"empty", [](FakeAx& e) { e.position(10, 10).size(0, 0); }},
  };
  for (const auto& c : cases) {
    auto r = root();
    auto hidden = r->add(r->make());
    hidden->title("Close").role("AXButton");
    c.hide(*hidden);
    auto shown = r->add(r->make());
    shown->title("close").role("AXButton").states(showing_states(true)).position(5, 5).size(20, 20);
    // Even an exact label loses to a weaker showing one.
    auto m = find_ax_element(r, query("Close", "Button"), 0);
    ASSERT_TRUE(m) << c.what;
    EXPECT_EQ(m->element.get(), shown.get()) << c.what;
    EXPECT_TRUE(m->showing);
    // Alone, the hidden one is still found, marked as hidden; with visible_only it is no candidate.
    shown->title("Open");
    m = find_ax_element(r, query("Close", "Button"), 0);
    ASSERT_TRUE(m) << c.what;
    EXPECT_FALSE(m->showing) << c.what;
    auto only_visible = query("Close", "Button");
    only_visible.visible_only = true;
    EXPECT_FALSE(find_ax_element(r, only_visible, 0)) << c.what;
  }
}

TEST(AxSearch, AFullShowingMatchEndsTheWalkEarly) {
  auto r = root();
  r->add(r->make())->title("Save as").role("AXButton");
  auto exact = r->add(r->make());
  exact->title("Save").role("AXButton");
  for (int i = 0; i < 1000; ++i) r->add(r->make())->title("Save").role("AXButton");
  auto out = app_driver::search_application(r, query("Save", "Button"), std::nullopt);
  ASSERT_TRUE(out.best);
  EXPECT_EQ(out.best->element.get(), exact.get());
  EXPECT_FALSE(out.cut);
  EXPECT_LT(out.visited, 10u);
  EXPECT_DOUBLE_EQ(out.best_possible, 0.95);
}

TEST(AxSearch, ACutWalkSaysSo) {
  auto r = root();
  auto list = r->add(r->make());
  list->title("Files").role("AXList");
  for (int i = 0; i < 10; ++i) list->add(r->make())->title("cell " + std::to_string(i));
  list->claimed_children(2147483647);
  ManualMono mono;
  auto found = app_driver::search_application(r, query("cell 5"), std::nullopt, app_driver::ui_search_limits(mono));
  ASSERT_TRUE(found.best);
  EXPECT_EQ(found.best->name, "cell 5");
  EXPECT_FALSE(found.cut);  // a full match before the cap: nothing better was left unread
  r->log().child_reads = 0;
  auto out = app_driver::search_application(r, query("cell 12345"), std::nullopt, app_driver::ui_search_limits(mono));
  EXPECT_FALSE(out.best);
  EXPECT_TRUE(out.cut);  // the list's items are read one at a time, and only up to the cap
  EXPECT_EQ(r->log().child_reads, app_driver::kMaxChildrenPerNode);

  // Nodes: the budget ends a walk over a wide tree, and the answer says how far it got.
  auto wide = root();
  for (int i = 0; i < 300; ++i) wide->add(wide->make())->title("row " + std::to_string(i));
  app_driver::SearchLimits few;
  few.max_nodes = 100;
  auto cut = app_driver::search_application(wide, query("row 250"), std::nullopt, few);
  EXPECT_FALSE(cut.best);
  EXPECT_TRUE(cut.cut);
  EXPECT_EQ(cut.visited, 100u);
  auto whole = app_driver::search_application(wide, query("row 250"), std::nullopt);
  EXPECT_TRUE(whole.best);
  EXPECT_FALSE(whole.cut);
}

TEST(AxSearch, AControlBesideABigListIsReachedWithinTheBudget) {
  // "Save As…" above a big list, "Save" below it: the list's rows past its first ones are read only
  // after "Save", whatever the list holds (rows with a label each, or a list that claims 100,000
  // rows and reads them one at a time).
  struct Case {
    std::string what;
    size_t rows;
    bool labelled_rows;
    size_t claimed;
  } cases[] = {
      {"3,000 rows, a label in each", 3000, true, 0},
      {"100,000 rows claimed", 20, false, 100000},
  };
  for (const Case& c : cases) {
    auto app = root();
    auto win = app->add(app->make());
    win->title("Files").role("AXWindow").active();
    win->add(app->make())->title("Save As…").role("AXButton");
    auto list = win->add(app->make());
    list->role("AXList");
    for (size_t i = 0; i < c.rows; ++i) {
      auto row = list->add(app->make());
      row->role("AXListItem");
      if (c.labelled_rows)
        row->add(app->make())->title("row " + std::to_string(i)).role("AXStaticText");
      else
        row->title("row " + std::to_string(i));
    }
    if (c.claimed) list->claimed_children(c.claimed);
    auto save = win->add(app->make());
    save->title("Save").role("AXButton");
    app_driver::SearchLimits few;
    few.max_nodes = 2000;  // less than the list holds
    few.max_children = 2000;
    auto out = app_driver::search_application(app, query("Save", "Button"), std::nullopt, few);
    ASSERT_TRUE(out.best) << c.what;
    EXPECT_EQ(out.best->element.get(), save.get()) << c.what;
    EXPECT_FALSE(out.cut) << c.what;
    EXPECT_LE(out.visited, 2 * app_driver::kLeadingChildren + 10) << c.what;
  }
  // A row past the first ones is still found, after what lies beside the list, in pre-order among
  // the rows themselves.
  auto app = root();
  auto list = app->add(app->make());
  for (int i = 0; i < 3000; ++i) list->add(app->make())->title("row " + std::to_string(i));
  list->add(app->make())->title("row 2999");
  app->add(app->make())->title("Close");
  auto out = app_driver::search_application(app, query("row 2999"), std::nullopt);
  ASSERT_TRUE(out.best);
  EXPECT_EQ(out.best->element.get(), list->child_at(2999).get());
  EXPECT_FALSE(out.cut);
}

TEST(AxSearch, AnApplicationThatStopsAnsweringEndsTheWalk) {
  auto r = root();
  auto first = r->add(r->make());
  first->title("first");
  r->add(r->make())->title("Target");
  first->hang();
  EXPECT_FALSE(find_ax_element(r, query("Target"), 0));
}

TEST(AxSearch, AHugeGridIsNeverAskedForItsCells) {
  // A spreadsheet's grid (2^31 cells) beside its menu bar: the menu is found, the grid not read.
  auto r = root();
  auto win = r->add(r->make());
  win->title("Sheet").role("AXWindow").active();
  auto grid = win->add(r->make());
  grid->role("AXTable");
  grid->add(r->make())->title("File");
  grid->claimed_children(2147483648u);
  auto menu = win->add(r->make());
  menu->title("File").role("AXMenu");
  r->log().child_reads = 0;
  auto out = app_driver::search_application(r, query("File", "Menu"), std::nullopt);
  ASSERT_TRUE(out.best);
  EXPECT_EQ(out.best->element.get(), menu.get());
  EXPECT_EQ(r->log().child_reads, 2u);  // the window's two children, no cell
  // A table of a few thousand cells is still read.
  auto small = root();
  auto table = small->add(small->make());
  table->role("AXTable");
  for (size_t i = 0; i < app_driver::kMaxTableCells; ++i) table->add(small->make())->title("c" + std::to_string(i));
  EXPECT_TRUE(find_ax_element(small, query("c4095"), 0));
  table->add(small->make())->title("c4096");
  auto unread = app_driver::search_application(small, query("c4096"), std::nullopt);
  EXPECT_FALSE(unread.best);
  // Passed over by design, not for want of budget: said as such.
  EXPECT_FALSE(unread.cut);
  EXPECT_EQ(unread.grid_cells_unread, app_driver::kMaxTableCells + 1);
}

TEST(AxSearch, AFullMatchOutOfViewBeatsAPartialOneInView) {
  // "Save" scrolled below a list (by its states, or outside its scroll pane), "Save As…" in view.
  struct Case {
    std::string what;
    std::function<void(FakeAx& pane, FakeAx& save)> place;
  };
  const std::vector<Case> cases = {
      {"not showing inside its scroll pane",
       [](FakeAx& pane, FakeAx& save) {
         pane.position(0, 0).size(200, 100);
         save.states(platform::AxStates{false, true});
       }},
      {"parked at INT_MIN inside its scroll pane (GTK 3)",
       [](FakeAx& pane, FakeAx& save) {
         pane.position(0, 0).size(200, 100);
         save.states(platform::AxStates{false, true}).position(-2147483648.0, -2147483648.0).size(80, 20);
       }},
  };
  for (const auto& c : cases) {
    auto r = root();
    auto save_as = r->add(r->make());
    save_as->title("Save As…").role("AXButton").states(showing_states(true)).position(10, 120).size(80, 20);
    auto pane = r->add(r->make());
    pane->role("AXScrollArea");
    auto save = pane->add(r->make());
    save->title("Save").role("AXButton");
    c.place(*pane, *save);
    auto out = app_driver::search_application(r, query("Save", "Button"), std::nullopt);
    ASSERT_TRUE(out.best) << c.what;
    EXPECT_EQ(out.best->element.get(), save.get()) << c.what;
    EXPECT_FALSE(out.best->showing) << c.what;
    EXPECT_TRUE(out.best->out_of_view) << c.what;
    // Hidden (not visible at all), it loses to the one in view.
    save->states(showing_states(false));
    out = app_driver::search_application(r, query("Save", "Button"), std::nullopt);
    ASSERT_TRUE(out.best) << c.what;
    EXPECT_EQ(out.best->element.get(), save_as.get()) << c.what;
  }
}

TEST(AxSearch, TheStopEndsTheWalkAtOnce) {
  auto r = root();
  for (int i = 0; i < 100; ++i) r->add(r->make())->title("row " + std::to_string(i));
  app_driver::SearchLimits limits;
  int checks = 0;
  limits.stop = [&] { return ++checks > 10; };
  auto out = app_driver::search_application(r, query("row 99"), std::nullopt, limits);
  EXPECT_TRUE(out.stopped);
  EXPECT_FALSE(out.best);
  EXPECT_LE(out.visited, 10u);
}

TEST(AxSearch, AMatchReadAheadIsActedOnOnlyWhereTheLiveElementConfirmsIt) {
  // The live tree: a window with "Save" in it. The read-ahead copy found "Save" too; what its
  // element stands for decides whether the match is taken, or the live tree is searched again.
  struct Case {
    std::string what;
    std::function<void(FakeAx& copy_save, const std::shared_ptr<FakeAx>& live_save, const std::shared_ptr<FakeAx>& other)>
        change;
    bool live_walked;
  };
  const std::vector<Case> cases = {
      {"confirmed", [](FakeAx& c, const auto& live, const auto&) { c.stands_for(live); }, false},
      {"gone", [](FakeAx&, const auto&, const auto&) {}, true},
      {"renamed since", [](FakeAx& c, const auto&, const auto& other) { c.stands_for(other); }, true},
      {"hidden since",
       [](FakeAx& c, const auto& live, const auto&) {
         live->states(showing_states(false));
         c.stands_for(live);
       },
       true},
  };
  for (const auto& c : cases) {
    auto app = root();
    auto win = app->add(app->make());
    win->title("Editor").role("AXWindow");
    auto other = win->add(app->make());
    other->title("Delete").role("AXButton").states(showing_states(true));
    auto save = win->add(app->make());
    save->title("Save").role("AXButton").states(showing_states(true));

    auto copy = root();
    auto copy_win = copy->add(copy->make());
    copy_win->title("Editor").role("AXWindow");
    auto copy_save = copy_win->add(copy->make());
    copy_save->title("Save").role("AXButton").states(showing_states(true));
    app->read_ahead_tree(copy);
    c.change(*copy_save, save, other);

    const size_t visits_before = app->log().visits;
    ManualMono mono;
    auto out = app_driver::search_application(app, query("Save", "Button"), std::nullopt, app_driver::ui_search_limits(mono));
    const bool live_walked = app->log().visits != visits_before;
    EXPECT_EQ(live_walked, c.live_walked) << c.what;
    // Whichever way, the match is the live "Save" where it is shown, or none.
    if (c.what == "hidden since") {
      ASSERT_TRUE(out.best) << c.what;
      EXPECT_FALSE(out.best->showing) << c.what;
    } else {
      ASSERT_TRUE(out.best) << c.what;
      EXPECT_TRUE(out.best->showing) << c.what;
    }
    EXPECT_EQ(out.best->element.get(), save.get()) << c.what;
    EXPECT_FALSE(out.cut) << c.what;
  }
}

}  // namespace
}  // namespace velmo
