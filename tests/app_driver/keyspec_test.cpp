// Key-spec parsing, posting through a recording sink, and the send-keys command.
#include <gtest/gtest.h>

#include <cstdio>

#include "actions/actions_fixture.hpp"
#include "app_driver/keyspec.hpp"
#include "core/text.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

using app_driver::KeyEvent;
using app_driver::parse_key_spec;
using testing::ActionsTest;
using K = KeyEvent::Kind;

KeyEvent down(uint16_t vk) { return {K::ModifierDown, vk, 0}; }
KeyEvent up(uint16_t vk) { return {K::ModifierUp, vk, 0}; }
KeyEvent tap(uint16_t vk) { return {K::Tap, vk, 0}; }
KeyEvent ch(char32_t c) { return {K::Char, 0, c}; }

std::vector<KeyEvent> chars(std::u32string_view s) {
  std::vector<KeyEvent> out;
  for (char32_t c : s) out.push_back(ch(c));
  return out;
}
std::vector<KeyEvent> cat(std::vector<KeyEvent> a, const std::vector<KeyEvent>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(KeySpec, ParsesTheExamples) {
  struct Case {
    std::string spec;
    std::vector<KeyEvent> events;
  };
  const std::vector<Case> cases = {
      {"Hello", chars(U"Hello")},
      {"ctrl+s", {down(0x11), tap(0x53), up(0x11)}},
      {"CTRL+S", {down(0x11), tap(0x53), up(0x11)}},
      {"Ctrl+Shift+{tab}", {down(0x11), down(0x10), tap(0x09), up(0x10), up(0x11)}},
      {"Ctrl+Control+a", {down(0x11), tap(0x41), up(0x11)}},
      {"Cmd+Win+Meta+q", {down(0x5B), tap(0x51), up(0x5B)}},
      {"Ctrl+ab", cat({down(0x11), tap(0x41), up(0x11)}, chars(U"b"))},
      {"Ctrl+Shift", cat({down(0x11), tap(0x53), up(0x11)}, chars(U"hift"))},
      {"Salt+x", cat(chars(U"S"), {down(0x12), tap(0x58), up(0x12)})},
      {"{ENTER}{Enter}{return}", {tap(0x0D), tap(0x0D), tap(0x0D)}},
      {"Alt+7", {down(0x12), tap(0x37), up(0x12)}},
      {"a+b}{F12}", cat(chars(U"a+b}"), {tap(0x7B)})},
      {"", {}},
      {"😀é", {ch(U'😀'), ch(U'é')}},
      {"Ctrl+A{Delete}hello{Enter}", cat(cat({down(0x11), tap(0x41), up(0x11), tap(0x2E)}, chars(U"hello")), {tap(0x0D)})},
  };
  for (const auto& c : cases) {
    auto p = parse_key_spec(c.spec);
    EXPECT_FALSE(p.error) << c.spec << ": " << p.error.value_or("");
    EXPECT_EQ(p.events, c.events) << c.spec;
  }
}

TEST(KeySpec, ErrorTexts) {
  struct Case {
    std::string spec, error;
  };
  for (const auto& c : std::vector<Case>{
           {"{}", "unknown special key '{}'"},
           {"{foo}", "unknown special key '{foo}'"},
           {"{Foo}", "unknown special key '{Foo}'"},
           {"abc{tab", "unterminated { at position starting for 'tab'"},
           {"abc{", "unterminated { at position starting for ''"},
           {"Ctrl+", "empty chord terminal: Ctrl+"},
           {"x Alt+!", "non-mappable chord key '!'"},
           {"Alt+é", "non-mappable chord key 'é'"},
           {"Alt+{nope} rest", "unknown chord key '{nope}'"},
           {"Ctrl+{tab and more", "unterminated { in chord: Ctrl+{tab and more"},
       }) {
    auto p = parse_key_spec(c.spec);
    EXPECT_EQ(p.error, c.error) << c.spec;
  }
}

TEST(KeySpec, NamedKeyAndTranslationTables) {
  const std::vector<std::pair<std::string, uint16_t>> names = {
      {"bksp", 0x08}, {"BackSpace", 0x08}, {"tab", 0x09},   {"enter", 0x0D}, {"return", 0x0D}, {"esc", 0x1B},
      {"escape", 0x1B}, {"space", 0x20},   {"pgup", 0x21},  {"pageup", 0x21}, {"pgdn", 0x22},  {"pagedown", 0x22},
      {"end", 0x23},  {"home", 0x24},      {"left", 0x25},  {"up", 0x26},     {"right", 0x27}, {"down", 0x28},
      {"ins", 0x2D},  {"insert", 0x2D},    {"del", 0x2E},   {"delete", 0x2E}, {"f1", 0x70},    {"F9", 0x78},
      {"f10", 0x79},  {"f11", 0x7A},       {"f12", 0x7B}};
  for (const auto& [n, vk] : names) EXPECT_EQ(app_driver::special_key_vk(n), vk) << n;
  EXPECT_FALSE(app_driver::special_key_vk("f13"));
  EXPECT_FALSE(app_driver::special_key_vk(""));

  size_t mapped = 0;
  for (uint16_t vk = 0; vk < 0x100; ++vk) mapped += app_driver::vk_to_mac_keycode(vk) ? 1 : 0;
  EXPECT_EQ(mapped, 66u);
  EXPECT_FALSE(app_driver::vk_to_mac_keycode(0x2D));
  EXPECT_EQ(app_driver::vk_to_mac_keycode(0x41), 0x00);
  EXPECT_EQ(app_driver::vk_to_mac_keycode(0x5A), 0x06);
  EXPECT_EQ(app_driver::vk_to_mac_keycode(0x30), 0x1D);
  EXPECT_EQ(app_driver::vk_to_mac_keycode(0x7B), 0x6F);
  EXPECT_EQ(app_driver::vk_to_mac_keycode(0x5B), 0x37);
}

// Records every key event and pause; can be told to fail at a given post.
struct RecordingSink : platform::KeySink {
  struct Post {
    std::string what;  // "down:0x11", "up:0x53", "char:a"
    uint64_t flags;
  };
  std::vector<Post> posts;
  std::vector<uint64_t> pauses;
  std::optional<std::string> open_error;
  int fail_at = -1;
  bool closed = false;
  platform::KeysTaken taken = platform::KeysTaken::Taken;  // what the wait for the keys finds
  std::function<void()> on_wait;                           // runs as the wait starts
  bool stopped_on_wait = false;                            // the stop condition held when it was asked

  Status open() override { return open_error ? Status::error(*open_error) : Status::ok(); }
  bool record(std::string what, uint64_t flags) {
    if (static_cast<int>(posts.size()) == fail_at) {
      fail_at = -1;  // only this one post fails
      return false;
    }
    posts.push_back({std::move(what), flags});
    return true;
  }
  bool key(uint16_t vk, bool is_down, uint64_t flags) override {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%02x", vk);
    return record(std::string(is_down ? "down:" : "up:") + buf, flags);
  }
  bool character(char32_t c, bool is_down, uint64_t flags) override {
    std::string s;
    text::append_utf8(s, c);
    return record(std::string(is_down ? "cdown:" : "cup:") + s, flags);
  }
  void pause_ms(uint64_t ms) override { pauses.push_back(ms); }
  platform::KeysTaken wait_taken(std::chrono::milliseconds, const std::function<bool()>& stop) override {
    posts.push_back({"taken?", 0});
    if (on_wait) on_wait();
    stopped_on_wait = stop && stop();
    return taken;
  }
  void close() override { closed = true; }
};

TEST(KeyPosting, ChordCarriesTheModifierFlag) {
  RecordingSink sink;
  auto out = app_driver::post_key_events(parse_key_spec("ctrl+s").events, 5, sink);
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.events_sent, 3u);
  ASSERT_EQ(sink.posts.size(), 4u);
  EXPECT_EQ(sink.posts[0].what, "down:0x11");
  EXPECT_EQ(sink.posts[0].flags, 0x40000u);
  EXPECT_EQ(sink.posts[1].what, "down:0x53");
  EXPECT_EQ(sink.posts[1].flags, 0x40000u);
  EXPECT_EQ(sink.posts[2].what, "up:0x53");
  EXPECT_EQ(sink.posts[3].what, "up:0x11");
  EXPECT_EQ(sink.posts[3].flags, 0u);
  EXPECT_EQ(sink.pauses, (std::vector<uint64_t>{5, 5, 5}));
}

TEST(KeyPosting, InsertHasNoMappingAndStopsTheSequence) {
  RecordingSink sink;
  auto out = app_driver::post_key_events(parse_key_spec("ab{ins}cd").events, 0, sink);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.events_sent, 2u);
  EXPECT_EQ(out.error, "no X11 keysym for VK 0x2d; consider ui_click on the target instead");
  EXPECT_EQ(sink.posts.size(), 4u);  // a and b, down and up each
  EXPECT_TRUE(sink.pauses.empty());
}

TEST(KeyPosting, FailureInsideAChordReleasesTheModifiers) {
  RecordingSink sink;
  auto out = app_driver::post_key_events(parse_key_spec("Ctrl+{insert}").events, 5, sink);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.events_sent, 1u);
  ASSERT_EQ(sink.posts.size(), 2u);
  EXPECT_EQ(sink.posts[1].what, "up:0x11");

  RecordingSink failing;
  failing.fail_at = 1;  // Shift goes down, then the second modifier fails
  auto out2 = app_driver::post_key_events(parse_key_spec("Shift+Alt+x").events, 0, failing);
  EXPECT_FALSE(out2.ok);
  EXPECT_EQ(out2.error, "key event could not be posted");
  EXPECT_EQ(out2.events_sent, 1u);
  ASSERT_EQ(failing.posts.size(), 2u);
  EXPECT_EQ(failing.posts[1].what, "up:0x10");
}

TEST(KeyPosting, NonBmpCharacterIsOneEvent) {
  RecordingSink sink;
  auto out = app_driver::post_key_events(parse_key_spec("😀").events, 0, sink);
  EXPECT_EQ(out.events_sent, 1u);
  ASSERT_EQ(sink.posts.size(), 2u);
  EXPECT_EQ(sink.posts[0].what, "cdown:😀");
}

// Hands the command a sink whose records the test keeps after the command has dropped it.
struct Forwarding : platform::KeySink {
  explicit Forwarding(RecordingSink& r) : rec(r) {}
  RecordingSink& rec;
  Status open() override { return rec.open(); }
  bool key(uint16_t vk, bool d, uint64_t f) override { return rec.key(vk, d, f); }
  bool character(char32_t c, bool d, uint64_t f) override { return rec.character(c, d, f); }
  void pause_ms(uint64_t ms) override { rec.pause_ms(ms); }
  platform::KeysTaken wait_taken(std::chrono::milliseconds limit, const std::function<bool()>& stop) override {
    return rec.wait_taken(limit, stop);
  }
  void close() override { rec.close(); }
};

class SendKeysTest : public ActionsTest {
 protected:
  void SetUp() override {
    ActionsTest::SetUp();
    fakes->keys->make = [this]() -> std::unique_ptr<platform::KeySink> {
      sinks.push_back(std::make_unique<RecordingSink>());
      last = sinks.back().get();
      last->open_error = open_error;
      last->taken = taken;
      last->on_wait = [this] {
        if (kill_while_waiting) {
          kill_switch().set_flag(true);
          kill_switch().trip();
        }
      };
      return std::make_unique<Forwarding>(*last);
    };
  }
  OJson send(const std::string& keys, std::optional<uint64_t> delay = std::nullopt) {
    Json a = {{"keys", keys}, {"token", "approve:k"}};
    if (delay) a["per_event_delay_ms"] = *delay;
    return call("orvu_ui_send_keys", {{"a", a}});
  }
  std::optional<std::string> open_error;
  platform::KeysTaken taken = platform::KeysTaken::Taken;
  bool kill_while_waiting = false;
  RecordingSink* last = nullptr;
  std::vector<std::unique_ptr<RecordingSink>> sinks;
};

TEST_F(SendKeysTest, HelloAndItsRow) {
  auto r = send("Hello");
  EXPECT_EQ(r.dump(), OJson({{"ok", true},
                             {"events_sent", 5},
                             {"duration_ms", r["duration_ms"]},
                             {"error", nullptr},
                             {"backend", "xtest"}})
                          .dump());
  auto row = last_action();
  EXPECT_EQ(row.verb, "send_keys");
  EXPECT_FALSE(row.target);
  EXPECT_EQ(row.command, "events=5 delay=5ms · keys='5chars · no-chord · no-special'");
  EXPECT_EQ(row.exit_code, 0);
  EXPECT_EQ(row.rollback, "Undo depends on target app (typically Ctrl+Z if the app supports undo).");
}

TEST_F(SendKeysTest, FailedPostStillJournalsTheParsedCount) {
  auto r = send("ab{ins}cd", 0);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["events_sent"], 2);
  EXPECT_EQ(r["error"], "no X11 keysym for VK 0x2d; consider ui_click on the target instead");
  auto row = last_action();
  EXPECT_EQ(row.command, "events=5 delay=0ms · keys='9chars · no-chord · has-special'");
  EXPECT_FALSE(row.exit_code);
  EXPECT_EQ(row.error, r["error"].get<std::string>());
}

TEST_F(SendKeysTest, DelayIsCappedAndEmptySpecStillJournals) {
  send("Ctrl+a", 10000);
  EXPECT_EQ(last->pauses, (std::vector<uint64_t>{500, 500, 500}));
  EXPECT_EQ(last_action().command, "events=3 delay=500ms · keys='6chars · has-chord · no-special'");
  auto r = send("");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["events_sent"], 0);
  EXPECT_EQ(last_action().command, "events=0 delay=5ms · keys='0chars · no-chord · no-special'");
  EXPECT_TRUE(last->closed);
}

TEST_F(SendKeysTest, SyntaxErrorUsesASlotButWritesNoRow) {
  EXPECT_EQ(call_error("orvu_ui_send_keys", {{"a", {{"keys", "{foo}"}, {"token", "approve:"}}}}),
            "key syntax: unknown special key '{foo}'");
  EXPECT_EQ(action_rows(), 0);
  EXPECT_EQ(call("orvu_ui_rate_limit_state")["used_in_window"], 1);
  EXPECT_TRUE(sinks.empty());
}

TEST_F(SendKeysTest, GateTargetCountsCharacters) {
  grant("ui_control", "keys:5");
  EXPECT_EQ(call("orvu_ui_send_keys", {{"a", {{"keys", "héllo"}, {"token", "scope:ui_control"}}}})["ok"], true);
  EXPECT_EQ(last_action().scope_grant, "ui_control");
  EXPECT_EQ(call_error("orvu_ui_send_keys", {{"a", {{"keys", "hello!"}, {"token", "scope:ui_control"}}}}),
            "scope for 'ui_control' not granted or expired");
}

TEST_F(SendKeysTest, NoDisplayIsAFailureNotASuccess) {
  open_error = platform::kNoDisplayText;
  auto r = send("abc");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["events_sent"], 0);
  EXPECT_EQ(r["error"], "no X display available for key synthesis");
  EXPECT_EQ(last_action().error, "no X display available for key synthesis");
  EXPECT_TRUE(last->posts.empty());
}

TEST_F(SendKeysTest, AnswersOnlyOnceTheApplicationHasTakenTheKeys) {
  struct Case {
    platform::KeysTaken taken;
    bool kill_while_waiting;
    bool ok;
    const char* error;
  };
  const Case cases[] = {
      {platform::KeysTaken::Taken, false, true, nullptr},
      // Nothing answers a marker: the keys were delivered, as far as can be known.
      {platform::KeysTaken::NoMarker, false, true, nullptr},
      {platform::KeysTaken::NotTaken, false, false,
       "the keys were sent, but the application with the keyboard focus did not take them within 5000 ms (it is "
       "busy or not responding): check what it received before acting on it again"},
      {platform::KeysTaken::Stopped, true, false,
       "the keys were sent, but the kill switch was turned on before the application had taken them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.taken));
    kill_switch().set_flag(false);
    taken = c.taken;
    kill_while_waiting = c.kill_while_waiting;
    auto r = send("Ctrl+s");
    EXPECT_EQ(r["ok"], c.ok) << r.dump();
    EXPECT_EQ(r["error"], c.error ? OJson(c.error) : OJson(nullptr)) << r.dump();
    EXPECT_EQ(last_action().exit_code, c.ok ? std::optional<int32_t>(0) : std::nullopt);
    // The wait comes after the last key, and it ends when the kill switch is turned on.
    ASSERT_FALSE(last->posts.empty());
    EXPECT_EQ(last->posts.back().what, "taken?");
    EXPECT_EQ(last->stopped_on_wait, c.kill_while_waiting);
  }
  kill_switch().set_flag(false);
}

TEST_F(SendKeysTest, RealSinkWithoutDisplayAnswersF8Text) {
  // The real XTest sink in an environment that names no display.
  platform.keys = platform::make_xtest_key_sinks(platform::fixed_environment({}));
  auto r = send("abc");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "no X display available for key synthesis");
}

}  // namespace
}  // namespace velmo
