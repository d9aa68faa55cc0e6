#pragma once
// A fake accessibility tree: elements with three-state attributes, scripted action results and a
// log of every call that changes something.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/accessibility.hpp"

namespace velmo::testing {

struct FakeAxLog {
  std::vector<std::string> calls;  // "press:<title>", "set:<title>=<value>", "select:<title>", "read:<title>"
  bool hung = false;
  size_t visits = 0;  // children() and child_count() calls
  size_t child_reads = 0;  // child_at() calls
  // Calls bounded by a search's time run out of it (a busy application); `stopped`: asked with the
  // usual time-out, it does not answer either.
  bool slow = false;
  bool stopped = false;
  bool bounded = false;
  bool cut_short = false;
};

class FakeAx : public platform::AxElement {
 public:
  using StrAttr = platform::StrAttr;
  using PairAttr = platform::PairAttr;

  explicit FakeAx(std::shared_ptr<FakeAxLog> log) : log_(std::move(log)) {}

  // Builders.
  FakeAx& title(std::string t) { attrs_["AXTitle"] = StrAttr::of(std::move(t)); return *this; }
  FakeAx& description(std::string d) { attrs_["AXDescription"] = StrAttr::of(std::move(d)); return *this; }
  FakeAx& role(std::string r) { attrs_["AXRole"] = StrAttr::of(std::move(r)); return *this; }
  FakeAx& value(std::string v) { attrs_["AXValue"] = StrAttr::of(std::move(v)); return *this; }
  // A value that changes by itself (a clock): what `fn` answers at each read.
  FakeAx& value_by(std::function<std::string()> fn) { value_by_ = std::move(fn); return *this; }
  // What open_popup() answers (a menu of the application open, or only a tool tip).
  FakeAx& popups(std::function<std::optional<OpenPopup>()> fn) { popups_ = std::move(fn); return *this; }
  FakeAx& attr(const std::string& name, StrAttr a) { attrs_[name] = std::move(a); return *this; }
  FakeAx& secure() { secure_ = true; return *this; }
  // Offers editable text (fields by role are typed into without it too).
  FakeAx& editable_text() { editable_ = true; return *this; }
  // What a request to scroll the element into view does (none: the element cannot scroll).
  FakeAx& on_scroll(std::function<void(FakeAx&)> fn) { on_scroll_ = std::move(fn); return *this; }
  FakeAx& active(bool a = true) { active_ = a; return *this; }
  // States to answer (none: they cannot be read).
  FakeAx& states(platform::AxStates st) { states_ = st; return *this; }
  platform::AxStates& state() { if (!states_) states_ = platform::AxStates{}; return *states_; }
  // What a press does to the states, and whether a value write (or a focus request) is applied.
  FakeAx& on_press(std::function<void(FakeAx&)> fn) { on_press_ = std::move(fn); return *this; }
  FakeAx& ignores_set() { ignores_set_ = true; return *this; }
  // A selection that answers success and leaves the element as it was.
  FakeAx& ignores_select() { ignores_select_ = true; return *this; }
  // Claims this many children (a spreadsheet grid claims 2^31); those not added read as null.
  FakeAx& claimed_children(size_t n) { claimed_ = n; kids_.state = platform::ChildrenAttr::State::Array; return *this; }
  // From now on the element's application no longer answers (shared by every element of one log).
  void hang() { log_->hung = true; }
  FakeAx& press_result(int code) { press_ = code; return *this; }
  FakeAx& set_result(int code) { set_ = code; return *this; }
  FakeAx& select_result(int code) { select_ = code; return *this; }
  FakeAx& actions(std::vector<std::string> names) { actions_ = std::move(names); return *this; }
  FakeAx& no_actions() { actions_.reset(); return *this; }
  FakeAx& position(double x, double y) { pos_ = {PairAttr::State::Value, x, y}; return *this; }
  FakeAx& size(double w, double h) { size_ = {PairAttr::State::Value, w, h}; return *this; }
  FakeAx& position_state(PairAttr::State s) { pos_.state = s; return *this; }
  FakeAx& size_state(PairAttr::State s) { size_.state = s; return *this; }
  FakeAx& children_state(platform::ChildrenAttr::State s) { kids_.state = s; return *this; }
  // The tree a read-ahead walk gets in place of this element's, and for an element of that tree,
  // the live element it stands for (none: gone).
  FakeAx& read_ahead_tree(std::shared_ptr<FakeAx> copy) { ahead_ = std::move(copy); return *this; }
  FakeAx& stands_for(std::shared_ptr<FakeAx> live) { live_ = std::move(live); return *this; }
  // Pressed with the pointer (a GTK 2/3 push button): click_at() answers `code` (and runs the
  // press's effect when it is success), and logs "click:<title>@x,y".
  FakeAx& pointer_button(int code = 0) { pointer_ = code; return *this; }
  // What selecting a child through this element's own selection does (none: it offers none);
  // logged "choose:<title>#index".
  FakeAx& on_select_child(std::function<void(FakeAx&, size_t)> fn) { on_select_child_ = std::move(fn); return *this; }
  // What opening what holds the element does (none: nothing holds it); logged "reveal:<title>".
  FakeAx& on_reveal(std::function<void(FakeAx&)> fn) { on_reveal_ = std::move(fn); return *this; }
  // The child its selection holds (a combo box's choice, as GTK 3 answers it).
  FakeAx& selection(std::shared_ptr<FakeAx> chosen) { selected_ = std::move(chosen); return *this; }
  // A dialog window; what the window manager says of it.
  FakeAx& dialog() { dialog_ = true; return *this; }
  FakeAx& hints(platform::WindowHints h) { hints_ = h; return *this; }
  // Of a Qt application: no modal state on its dialogs, a combo box named by its value.
  FakeAx& qt() { qt_ = true; return *this; }
  // A number it holds (a slider's).
  FakeAx& number(std::string v) { number_ = std::move(v); return *this; }
  std::shared_ptr<FakeAx> add(std::shared_ptr<FakeAx> child) {
    child->parent_ = this;
    kids_.state = platform::ChildrenAttr::State::Array;
    kids_.items.push_back(child);
    return child;
  }
  void add_null_child() {
    kids_.state = platform::ChildrenAttr::State::Array;
    kids_.items.push_back(nullptr);
  }
  std::shared_ptr<FakeAx> make() { return std::make_shared<FakeAx>(log_); }
  std::string label() const {
    auto it = attrs_.find("AXTitle");
    return it != attrs_.end() ? it->second.text : "";
  }
  size_t reads = 0;
  FakeAxLog& log() { return *log_; }

  // AxElement.
  StrAttr string_attr(std::string_view name) override {
    ++reads;
    if (log_->slow && log_->bounded) {
      log_->cut_short = true;
      return StrAttr::absent();
    }
    if (name == "AXValue") log_->calls.push_back("read:" + label());
    if (name == "AXValue" && value_by_) return StrAttr::of(value_by_());
    auto it = attrs_.find(std::string(name));
    return it == attrs_.end() ? StrAttr::absent() : it->second;
  }
  platform::ChildrenAttr children() override {
    ++log_->visits;
    return kids_;
  }
  std::optional<size_t> child_count() override {
    ++log_->visits;
    if (kids_.state != platform::ChildrenAttr::State::Array) return std::nullopt;
    return claimed_ ? *claimed_ : kids_.items.size();
  }
  platform::AxElementPtr child_at(size_t i) override {
    ++log_->child_reads;
    return i < kids_.items.size() ? kids_.items[i] : nullptr;
  }
  std::optional<platform::AxStates> states() override { return states_; }
  std::optional<size_t> text_length() override {
    auto it = attrs_.find("AXValue");
    if (it == attrs_.end() || it->second.state != StrAttr::State::Text) return std::nullopt;
    size_t n = 0;
    for (unsigned char c : it->second.text) n += (c & 0xC0) != 0x80;
    return n;
  }
  bool takes_text() override { return editable_; }
  int scroll_into_view() override {
    log_->calls.push_back("scroll:" + label());
    if (!on_scroll_) return platform::kAxActionUnsupported;
    on_scroll_(*this);
    return 0;
  }
  int focus() override {
    log_->calls.push_back("focus:" + label());
    if (!states_ || !states_->focusable) return platform::kAxFailure;
    states_->focused = true;
    return 0;
  }
  int perform_action(std::string_view action) override {
    log_->calls.push_back("press:" + label() + ":" + std::string(action));
    // Selecting by action is offered only by elements that list it.
    if (action == "AXPick" && (!actions_ || std::find(actions_->begin(), actions_->end(), "AXPick") == actions_->end()))
      return platform::kAxActionUnsupported;
    if (press_ == 0 && on_press_) on_press_(*this);
    return press_;
  }
  int set_string(std::string_view attr, std::string_view value) override {
    log_->calls.push_back("set:" + label() + ":" + std::string(attr) + "=" + std::string(value));
    if (set_ == 0 && !ignores_set_) attrs_["AXValue"] = StrAttr::of(std::string(value));
    return set_;
  }
  int set_bool(std::string_view attr, bool) override {
    log_->calls.push_back("select:" + label() + ":" + std::string(attr));
    if (select_ == 0 && states_ && !ignores_select_) states_->selected = true;
    return select_;
  }
  std::optional<std::vector<std::string>> action_names() override { return actions_; }
  PairAttr position() override { return pos_; }
  PairAttr size() override { return size_; }
  bool is_secure_text() override { return secure_; }
  bool is_active() override { return active_; }
  bool not_responding() override { return log_->hung; }
  void bound_calls(int64_t ms) override {
    log_->bounded = ms > 0;
    if (!log_->bounded) log_->cut_short = false;
  }
  bool calls_cut_short() override { return log_->cut_short; }
  bool answers() override {
    if (log_->stopped) log_->hung = true;
    return !log_->hung;
  }
  PressWay press_way() override { return pointer_ ? PressWay::PointerButton : PressWay::Action; }
  int click_at(int x, int y, bool in_popup) override {
    log_->calls.push_back(std::string(in_popup ? "popup-click:" : "click:") + label() + "@" + std::to_string(x) + "," +
                          std::to_string(y));
    if (!pointer_) return platform::kAxActionUnsupported;
    if (*pointer_ == 0 && on_press_) on_press_(*this);
    return *pointer_;
  }
  std::optional<OpenPopup> open_popup() override { return popups_ ? popups_() : OpenPopup::Nothing; }
  platform::AxElementPtr parent() override {
    if (!parent_) return nullptr;
    if (!parent_->parent_) return nullptr;  // the application is reached from the system
    for (const auto& k : parent_->parent_->kids_.items)
      if (k.get() == parent_) return k;
    return nullptr;
  }
  std::optional<size_t> index_in_parent() override {
    if (!parent_) return std::nullopt;
    for (size_t i = 0; i < parent_->kids_.items.size(); ++i)
      if (parent_->kids_.items[i].get() == this) return i;
    return std::nullopt;
  }
  int reveal() override {
    log_->calls.push_back("reveal:" + label());
    if (!on_reveal_) return platform::kAxNotShowing;
    on_reveal_(*this);
    return 0;
  }
  int select_child(size_t index) override {
    log_->calls.push_back("choose:" + label() + "#" + std::to_string(index));
    if (!on_select_child_) return platform::kAxAttributeUnsupported;
    on_select_child_(*this, index);
    return 0;
  }
  // The ancestor whose parent is the application (the element itself when it is one).
  platform::AxElementPtr top_window() override {
    FakeAx* e = this;
    while (e->parent_ && e->parent_->parent_) e = e->parent_;
    if (!e->parent_) return nullptr;
    for (const auto& k : e->parent_->kids_.items)
      if (k.get() == e) return k;
    return nullptr;
  }
  platform::AxElementPtr selected_child(size_t i) override { return i == 0 ? selected_ : nullptr; }
  bool is_dialog() override { return dialog_; }
  std::optional<platform::WindowHints> window_hints() override { return hints_; }
  bool reports_modal_state() override { return !qt_; }
  bool names_combo_by_value() override { return qt_; }
  std::optional<std::string> numeric_value() override { return number_; }
  platform::AxElementPtr read_ahead(platform::AxReadAheadWants) override { return ahead_; }
  platform::AxElementPtr live() override { return live_; }

 private:
  std::shared_ptr<FakeAxLog> log_;
  std::map<std::string, StrAttr> attrs_;
  platform::ChildrenAttr kids_;
  bool secure_ = false;
  bool editable_ = false;
  std::function<void(FakeAx&)> on_scroll_;
  bool active_ = false;
  std::optional<platform::AxStates> states_;
  std::function<void(FakeAx&)> on_press_;
  bool ignores_set_ = false;
  bool ignores_select_ = false;
  std::optional<size_t> claimed_;
  int press_ = 0, set_ = 0, select_ = 0;
  std::optional<std::vector<std::string>> actions_ = std::vector<std::string>{"AXPress"};
  PairAttr pos_, size_;
  std::shared_ptr<FakeAx> ahead_, live_;
  std::optional<int> pointer_;
  std::function<void(FakeAx&, size_t)> on_select_child_;
  std::function<void(FakeAx&)> on_reveal_;
  std::function<std::string()> value_by_;
  std::function<std::optional<OpenPopup>()> popups_;
  FakeAx* parent_ = nullptr;
  std::shared_ptr<FakeAx> selected_;
  bool dialog_ = false;
  std::optional<platform::WindowHints> hints_;
  bool qt_ = false;
  std::optional<std::string> number_;
};

// A desktop with one application per pid.
class FakeAxSystem : public platform::AxSystem {
 public:
  bool is_trusted = true;
  std::optional<bool> switch_on;
  std::map<uint32_t, std::shared_ptr<FakeAx>> apps;
  std::shared_ptr<FakeAxLog> log = std::make_shared<FakeAxLog>();

  std::shared_ptr<FakeAx> app(uint32_t pid) {
    auto a = std::make_shared<FakeAx>(log);
    a->role("AXApplication").title("App");
    apps[pid] = a;
    return a;
  }
  // Processes connected to the accessibility bus; each lookup of one calls `on_lookup` first (it
  // may register the process's application, or take it off the bus).
  std::set<uint32_t> on_bus;
  std::function<void(uint32_t pid)> on_lookup;
  int lookups = 0;

  std::optional<platform::AxRect> screen_rect;  // the screen (none: it cannot be read)

  bool trusted() override { return is_trusted; }
  std::optional<platform::AxRect> screen() override { return screen_rect; }
  std::optional<bool> switched_on() override { return switch_on; }
  platform::AxElementPtr application(uint32_t pid) override {
    ++lookups;
    if (on_lookup) on_lookup(pid);
    auto it = apps.find(pid);
    return it == apps.end() ? nullptr : it->second;
  }
  bool joined_bus(uint32_t pid) override { return on_bus.count(pid) > 0; }
};

}  // namespace velmo::testing
