#include "app_driver/action_rules.hpp"

#include "app_driver/ui_actions.hpp"
#include "core/format.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"

using namespace velmo::core;

namespace velmo::app_driver {

namespace {

// Control types whose children are cells.
bool is_table(std::string_view ax_role) { return ax_role == "AXTable" || ax_role == "AXOutline"; }

int rank(const AxMatch& m) { return m.showing ? 2 : m.out_of_view ? 1 : 0; }

// Whether a control type is a text field's ("Edit": entries and text areas).
bool is_text_field_role(std::string_view control_type) { return control_type == "Edit"; }

constexpr int kReadBackPolls = 40;
constexpr int64_t kReadBackStepMs = 25;

}  // namespace

bool occurs_at_word_start(std::string_view label, std::string_view name) {
  if (name.empty()) return false;
  for (size_t at = label.find(name); at != std::string_view::npos; at = label.find(name, at + 1)) {
    if (at == 0) return true;
    // The character before: step back to the start of its UTF-8 sequence.
    size_t start = at - 1;
    while (start > 0 && (static_cast<unsigned char>(label[start]) & 0xC0) == 0x80) --start;
    size_t i = start;
    if (!text::is_alnum(text::next_code_point(label.substr(0, at), i))) return true;
  }
  return false;
}

bool too_many_cells_to_read(std::string_view ax_role, size_t children) {
  return is_table(ax_role) && children > kMaxTableCells;
}

bool outranks(const AxMatch& a, const std::optional<AxMatch>& b) {
  if (!b) return true;
  const bool a_hidden = rank(a) == 0, b_hidden = rank(*b) == 0;
  if (a_hidden != b_hidden) return !a_hidden;
  if (a.score != b->score) return a.score > b->score;
  return rank(a) > rank(*b);
}

bool cut_short_before_full_match(const SearchOutcome& found) {
  return found.cut && found.best && found.best->score < found.best_possible;
}

InView bring_into_view(platform::Platform& p, AxMatch& m) {
  if (!m.out_of_view || m.score < kMinMatchScore) return InView::Already;
  platform::AxElement& el = *m.element;
  const std::optional<platform::AxRect> clip = m.clip, window = m.window;
  const bool in_view = el.scroll_into_view() == platform::kAxSuccess &&
                       read_back(p, [&] { return element_visibility(el, clip, window) == Visibility::Showing; });
  if (!in_view) return InView::Refused;
  m.showing = true;
  m.out_of_view = false;
  return InView::Scrolled;
}

std::optional<std::string> greyed_out_refusal(platform::AxElement& el, const AxMatch& m) {
  const std::optional<platform::AxStates> st = el.states();
  if (st && st->disabled) return core::format(kDisabledText, m.name, m.role);
  return std::nullopt;
}

std::optional<std::string> typing_refusal(platform::AxElement& el, const AxMatch& m) {
  if (el.takes_text() || is_text_field_role(m.role)) return std::nullopt;
  return core::format(kValueUnsupportedText, m.role);
}

int press(platform::AxElement& el) { return el.perform_action("AXPress"); }

int select_through_selection(platform::AxElement& el) { return el.set_bool("AXSelected", true); }

bool read_back(platform::Platform& p, const std::function<bool()>& done) {
  for (int i = 0;; ++i) {
    if (done()) return true;
    if (i >= kReadBackPolls) return false;
    p.clock->sleep_ms(kReadBackStepMs);
  }
}

}  // namespace velmo::app_driver
