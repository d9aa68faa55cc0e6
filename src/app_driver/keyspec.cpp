#include "app_driver/keyspec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "action_ops/gate.hpp"
#include "app_driver/ui_journal.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "core/text.hpp"
#include "perception/foreground.hpp"
#include "perception/journal.hpp"
#include "platform/accessibility.hpp"
#include "platform/platform.hpp"

using namespace velmo::core;

namespace velmo::app_driver {

namespace {

constexpr std::array<std::pair<std::string_view, uint16_t>, 34> kNamedKeys = {{
    {"bksp", 0x08},     {"backspace", 0x08}, {"tab", 0x09},    {"enter", 0x0D},    {"return", 0x0D},
    {"esc", 0x1B},      {"escape", 0x1B},    {"space", 0x20},  {"pgup", 0x21},     {"pageup", 0x21},
    {"pgdn", 0x22},     {"pagedown", 0x22},  {"end", 0x23},    {"home", 0x24},     {"left", 0x25},
    {"up", 0x26},       {"right", 0x27},     {"down", 0x28},   {"ins", 0x2D},      {"insert", 0x2D},
    {"del", 0x2E},      {"delete", 0x2E},    {"f1", 0x70},     {"f2", 0x71},       {"f3", 0x72},
    {"f4", 0x73},       {"f5", 0x74},        {"f6", 0x75},     {"f7", 0x76},       {"f8", 0x77},
    {"f9", 0x78},       {"f10", 0x79},       {"f11", 0x7A},    {"f12", 0x7B},
}};

constexpr std::array<std::pair<std::string_view, uint16_t>, 7> kChordPrefixes = {{
    {"ctrl+", 0x11}, {"control+", 0x11}, {"shift+", 0x10}, {"alt+", 0x12},
    {"win+", 0x5B},  {"meta+", 0x5B},    {"cmd+", 0x5B},
}};

// The key-code table of virtual keys 0x08..0x7B; 0xFFFF marks "none". A tapped key outside it
// (Insert) is refused on every platform, so a spec types the same everywhere.
constexpr uint16_t kNone = 0xFFFF;
constexpr std::array<uint16_t, 0x7C> make_mac_table() {
  std::array<uint16_t, 0x7C> t{};
  for (auto& v : t) v = kNone;
  t[0x08] = 0x33; t[0x09] = 0x30; t[0x0D] = 0x24;
  t[0x10] = 0x38; t[0x11] = 0x3B; t[0x12] = 0x3A;
  t[0x1B] = 0x35; t[0x20] = 0x31;
  const uint16_t nav[] = {0x74, 0x79, 0x77, 0x73, 0x7B, 0x7E, 0x7C, 0x7D};
  for (int i = 0; i < 8; ++i) t[0x21 + i] = nav[i];
  t[0x2E] = 0x75;
  const uint16_t digits[] = {0x1D, 0x12, 0x13, 0x14, 0x15, 0x17, 0x16, 0x1A, 0x1C, 0x19};
  for (int i = 0; i < 10; ++i) t[0x30 + i] = digits[i];
  const uint16_t letters[] = {0x00, 0x0B, 0x08, 0x02, 0x0E, 0x03, 0x05, 0x04, 0x22, 0x26, 0x28, 0x25, 0x2E,
                              0x2D, 0x1F, 0x23, 0x0C, 0x0F, 0x01, 0x11, 0x20, 0x09, 0x0D, 0x07, 0x10, 0x06};
  for (int i = 0; i < 26; ++i) t[0x41 + i] = letters[i];
  t[0x5B] = 0x37;
  const uint16_t fkeys[] = {0x7A, 0x78, 0x63, 0x76, 0x60, 0x61, 0x62, 0x64, 0x65, 0x6D, 0x67, 0x6F};
  for (int i = 0; i < 12; ++i) t[0x70 + i] = fkeys[i];
  return t;
}
constexpr auto kMacTable = make_mac_table();

bool is_ascii_alnum(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}
char32_t ascii_fold(char32_t c) { return (c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c; }

std::string encode(const std::vector<char32_t>& cps, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < cps.size(); ++i) text::append_utf8(out, cps[i]);
  return out;
}

bool starts_with_folded(const std::vector<char32_t>& cps, size_t at, std::string_view prefix) {
  if (cps.size() - at < prefix.size()) return false;
  for (size_t k = 0; k < prefix.size(); ++k)
    if (ascii_fold(cps[at + k]) != static_cast<char32_t>(prefix[k])) return false;
  return true;
}

// The index of the next '}' at or after `from`, or npos.
size_t find_close(const std::vector<char32_t>& cps, size_t from) {
  for (size_t k = from; k < cps.size(); ++k)
    if (cps[k] == U'}') return k;
  return std::string::npos;
}

}  // namespace

std::optional<uint16_t> special_key_vk(std::string_view name) {
  std::string low = text::lower(name);
  for (const auto& [n, vk] : kNamedKeys)
    if (n == low) return vk;
  return std::nullopt;
}

std::optional<uint16_t> vk_to_mac_keycode(uint16_t vk) {
  if (vk < 0x08 || vk >= kMacTable.size() || kMacTable[vk] == kNone) return std::nullopt;
  return kMacTable[vk];
}

uint64_t modifier_flag(uint16_t vk) {
  switch (vk) {
    case 0x10: return 0x20000;
    case 0x11: return 0x40000;
    case 0x12: return 0x80000;
    case 0x5B: return 0x100000;
    default: return 0;
  }
}

ParsedKeys parse_key_spec(std::string_view keys) {
  ParsedKeys out;
  std::vector<char32_t> cps;
  for (size_t i = 0; i < keys.size();) cps.push_back(text::next_code_point(keys, i));
  auto tap = [&](uint16_t vk) { out.events.push_back(KeyEvent{KeyEvent::Kind::Tap, vk, 0}); };

  size_t i = 0;
  while (i < cps.size()) {
    char32_t c = cps[i];
    if (c == U'{') {
      size_t close = find_close(cps, i + 1);
      if (close == std::string::npos) {
        out.error = core::format(kUnterminatedText, encode(cps, i + 1, cps.size()));
        return out;
      }
      std::string name = encode(cps, i + 1, close);
      auto vk = special_key_vk(name);
      if (!vk) {
        out.error = core::format(kUnknownSpecialText, name);
        return out;
      }
      tap(*vk);
      i = close + 1;
      continue;
    }
    bool chord = false;
    if (is_ascii_alnum(c))
      for (const auto& [prefix, vk] : kChordPrefixes) chord = chord || starts_with_folded(cps, i, prefix);
    if (!chord) {
      out.events.push_back(KeyEvent{KeyEvent::Kind::Char, 0, c});
      ++i;
      continue;
    }
    const std::string chord_text = encode(cps, i, cps.size());
    std::vector<uint16_t> held;
    size_t pos = i;
    for (bool more = true; more;) {
      more = false;
      for (const auto& [prefix, vk] : kChordPrefixes) {
        if (!starts_with_folded(cps, pos, prefix)) continue;
        if (std::find(held.begin(), held.end(), vk) == held.end()) held.push_back(vk);
        pos += prefix.size();
        more = true;
        break;
      }
    }
    uint16_t key = 0;
    if (pos >= cps.size()) {
      out.error = core::format(kEmptyChordText, chord_text);
      return out;
    }
    char32_t t = cps[pos];
    if (t == U'{') {
      size_t close = find_close(cps, pos + 1);
      if (close == std::string::npos) {
        out.error = core::format(kUnterminatedChordText, chord_text);
        return out;
      }
      std::string name = encode(cps, pos + 1, close);
      auto vk = special_key_vk(name);
      if (!vk) {
        out.error = core::format(kUnknownChordKeyText, name);
        return out;
      }
      key = *vk;
      pos = close + 1;
    } else if ((t >= U'a' && t <= U'z') || (t >= U'A' && t <= U'Z')) {
      key = static_cast<uint16_t>(ascii_fold(t) - U'a' + 0x41);
      pos += 1;
    } else if (t >= U'0' && t <= U'9') {
      key = static_cast<uint16_t>(t);
      pos += 1;
    } else {
      std::string ch;
      text::append_utf8(ch, t);
      out.error = core::format(kNonMappableText, ch);
      return out;
    }
    for (uint16_t m : held) out.events.push_back(KeyEvent{KeyEvent::Kind::ModifierDown, m, 0});
    tap(key);
    for (auto it = held.rbegin(); it != held.rend(); ++it)
      out.events.push_back(KeyEvent{KeyEvent::Kind::ModifierUp, *it, 0});
    i = pos;
  }
  return out;
}

PostOutcome post_key_events(const std::vector<KeyEvent>& events, uint64_t delay_ms, platform::KeySink& sink) {
  PostOutcome out;
  uint64_t flags = 0;
  std::vector<uint16_t> held;
  auto stop = [&](std::string error) {
    out.ok = false;
    out.error = std::move(error);
    // Leave no modifier pressed behind.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      flags &= ~modifier_flag(*it);
      if (vk_to_mac_keycode(*it)) sink.key(*it, false, flags);
    }
  };
  for (const KeyEvent& e : events) {
    bool posted = true;
    switch (e.kind) {
      case KeyEvent::Kind::ModifierDown:
        flags |= modifier_flag(e.vk);
        if (vk_to_mac_keycode(e.vk)) posted = sink.key(e.vk, true, flags);
        if (posted) held.push_back(e.vk);
        break;
      case KeyEvent::Kind::ModifierUp: {
        flags &= ~modifier_flag(e.vk);
        if (vk_to_mac_keycode(e.vk)) posted = sink.key(e.vk, false, flags);
        auto it = std::find(held.begin(), held.end(), e.vk);
        if (it != held.end()) held.erase(it);
        break;
      }
      case KeyEvent::Kind::Tap:
        if (!vk_to_mac_keycode(e.vk)) {
          stop(core::format(kNoMappingText, e.vk));
          return out;
        }
        posted = sink.key(e.vk, true, flags) && sink.key(e.vk, false, flags);
        break;
      case KeyEvent::Kind::Char:
        posted = sink.character(e.ch, true, flags) && sink.character(e.ch, false, flags);
        break;
    }
    if (!posted) {
      stop(platform::kPostFailedText);
      return out;
    }
    ++out.events_sent;
    if (delay_ms) sink.pause_ms(delay_ms);
  }
  return out;
}

namespace {

// The most round trips made after one sequence of keys (see settle_keys).
constexpr size_t kMaxKeySettleRoundTrips = 4000;

// For an application that offers no marker (see KeySink::wait_taken): it reads its keys in its own
// time, mostly one event per turn of its event loop, and answers accessibility calls from that same
// loop, so a call answered after each of `x_events` turns makes it likely it has taken them. Only
// likely: a toolkit may hold its input back while it answers calls.
void settle_keys(platform::Platform& p, size_t x_events) {
  if (!p.accessibility) return;
  const perception::ForegroundInfo fg = perception::probe_foreground_app(p);
  if (!fg.pid) return;
  platform::AxElementPtr app = p.accessibility->application(*fg.pid);
  const size_t round_trips = std::min(x_events + 2, kMaxKeySettleRoundTrips);
  for (size_t i = 0; app && i < round_trips; ++i)
    if (!app->answers()) return;
}

// The X events a sequence of key events makes: a press and a release for a key or a character,
// one for a modifier.
size_t x_events_of(const std::vector<KeyEvent>& events, size_t sent) {
  size_t n = 0;
  for (size_t i = 0; i < sent && i < events.size(); ++i)
    n += events[i].kind == KeyEvent::Kind::Tap || events[i].kind == KeyEvent::Kind::Char ? 2 : 1;
  return n;
}

}  // namespace

OJson send_keys_command(platform::Platform& p, store::Store& store, const perception::KillSwitch& kill, action_ops::UiRateLimiter& limiter,
                        const std::string& keys, std::optional<uint64_t> per_event_delay_ms, const std::string& token) {
  const auto started = std::chrono::steady_clock::now();
  const size_t chars = text::char_count(keys);
  // Taken before the gate reads the switch: a switch turned on after that reading ends the wait.
  const std::stop_token stop = kill.stop_token();
  action_ops::GateResult g = action_ops::ui_action_gate(store, kill, limiter, *p.monotonic, "keys:" + std::to_string(chars), token);
  if (!g.passed) fail(g.refusal);
  ParsedKeys parsed = parse_key_spec(keys);
  if (parsed.error) fail(core::format(kKeySyntaxText, *parsed.error));
  const uint64_t delay = per_event_delay_ms ? std::min(*per_event_delay_ms, kMaxKeyDelayMs) : kDefaultKeyDelayMs;

  PostOutcome posted;
  platform::KeysTaken taken = platform::KeysTaken::Taken;
  std::unique_ptr<platform::KeySink> sink = p.keys->make_sink();
  if (Status opened = sink->open(); !opened) {
    posted.ok = false;
    posted.error = opened.error();
  } else {
    posted = post_key_events(parsed.events, delay, *sink);
    // The next action may reach the application by another way than its keys: it runs only once
    // the keys are in.
    if (posted.events_sent > 0) taken = sink->wait_taken(kKeysTakenLimit, [stop] { return stop.stop_requested(); });
  }
  sink->close();
  if (taken == platform::KeysTaken::NoMarker) settle_keys(p, x_events_of(parsed.events, posted.events_sent));
  if (posted.ok && taken == platform::KeysTaken::NotTaken) {
    posted.ok = false;
    posted.error = core::format(kKeysNotTakenText, kKeysTakenLimit.count());
  } else if (posted.ok && taken == platform::KeysTaken::Stopped) {
    posted.ok = false;
    posted.error = kKeysWaitStoppedText;
  }
  const uint64_t ms = elapsed_ms(started);

  perception::ActionRecord row = ui_journal_row("WRITE", g, posted.ok, ms, posted.error);
  row.verb = "send_keys";
  row.rollback = std::string(kSendKeysRollback);
  const bool chord = keys.find('+') != std::string::npos;
  const bool special = keys.find('{') != std::string::npos;
  row.command = core::format(kSendKeysCommand, parsed.events.size(), delay, chars, chord ? "has-" : "no-",
                             special ? "has-" : "no-");
  perception::journal_insert_action(store, row);

  OJson o = OJson::object();
  o["ok"] = posted.ok;
  o["events_sent"] = posted.events_sent;
  o["duration_ms"] = ms;
  o["error"] = posted.error ? OJson(*posted.error) : OJson(nullptr);
  o["backend"] = kKeysBackend;
  return o;
}

}  // namespace velmo::app_driver
