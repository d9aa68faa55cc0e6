// The Workspace screen in the real window under Xvfb at the window's minimum size: a folder typed
// in is granted, its files are listed, and a file opens in the editor pane through the window's
// file access (which browser mode does not offer). Pictures light and dark.
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "support/window_steps.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

using shell::testing::Control;
using testing::appearance;
using testing::StepChain;

constexpr int kLoadTimeoutMs = 60000;
constexpr int kStepTimeoutMs = 20000;
constexpr const char* kWindow = "main";
constexpr const char* kMarker = "Marker line for the editor";

struct Record : testing::WindowRecord {
  std::string folder;
};

Record& record() {
  static Record r;
  return r;
}

// The steps on the `main` window, kept in the record.
testing::PageSteps on(Control& c) {
  return {.c = &c, .window = kWindow, .seen = &record().seen, .shots = &record().shots, .log = "[workspace]",
          .timeout_ms = kStepTimeoutMs};
}

// A script that finds a button by its accessible name (aria-label, else its text).
std::string button(const std::string& name) {
  return fmt::format(
      "[...document.querySelectorAll('button')].find((b) => (b.getAttribute('aria-label') || b.textContent.trim()) === {})",
      dump_json(Json(name)));
}

void build_steps(StepChain& chain, Control& c) {
  const std::string folder = record().folder;
  chain.steps.push_back(testing::resize_window(c, kWindow, 880, 560));
  chain.steps.push_back(on(c).wait_for("frame",
      "return document.documentElement.dataset.velmoNative === '1' && !!document.querySelector('nav[aria-label=\"Screens\"]');",
      kLoadTimeoutMs));
  chain.steps.push_back(on(c).act("nav", fmt::format("{}.click(); return true;", button("Workspace"))));
  chain.steps.push_back(on(c).wait_for("folder.field", "return !!document.querySelector('input[aria-label=\"Folder path\"]');"));
  // Typed as a person would: React sees the input event of the native value setter.
  chain.steps.push_back(on(c).act("folder.type", fmt::format(
      "const i = document.querySelector('input[aria-label=\"Folder path\"]');"
      " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, {});"
      " i.dispatchEvent(new Event('input', {{ bubbles: true }})); return true;",
      dump_json(Json(folder)))));
  chain.steps.push_back(on(c).wait_for("folder.open", fmt::format(
      "const b = {}; if (!b || b.disabled) return null; b.click(); return true;", button("Open path"))));
  chain.steps.push_back(on(c).wait_for("tree", fmt::format(
      "const b = {}; if (!b) return null; b.click(); return true;", button("Open README.md"))));
  // The editor draws blanks as no-break spaces.
  chain.steps.push_back(on(c).wait_for("editor", fmt::format(
      "const v = document.querySelector('[data-testid=\"editor-pane\"] .view-lines');"
      " return v && v.textContent.replace(/\\u00a0/g, ' ').includes({}) ? document.querySelector('[data-testid=\"editor-pane\"]').textContent.includes('README.md') : null;",
      dump_json(Json(kMarker))), kLoadTimeoutMs));
  chain.steps.push_back(on(c).act("toasts", "return [...document.querySelectorAll('[data-testid=\"toast\"]')].map((t) => t.textContent);"));
  for (bool dark : {false, true}) {
    const std::string scheme = dark ? "dark" : "light";
    chain.steps.push_back(appearance(dark));
    // The editor's own background, which follows the system appearance while the file is open.
    chain.steps.push_back(on(c).wait_for("editor.bg." + scheme, fmt::format(
        "const e = document.querySelector('[data-testid=\"editor-pane\"] .monaco-editor-background');"
        " if (!e) return null; const [r, g, b] = getComputedStyle(e).backgroundColor.match(/\\d+/g).map(Number);"
        " const lum = (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255; return {}", dark ? "lum < 0.25 ? lum : null;" : "lum > 0.75 ? lum : null;"),
        5000));
    chain.steps.push_back(on(c).shot(fmt::format("window-workspace-editor-{}", scheme)));
  }
  chain.steps.push_back(appearance(false));
}

void run_scenario() {
  Record& rec = record();
  rec.real_ui = config::assets::find("/index.html") != nullptr;
  if (!rec.real_ui) return;
  char tmpl[] = "/tmp/velmo-ws-window-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  rec.folder = tmpl;
  std::ofstream(rec.folder + "/README.md") << "# Window test\n\n" << kMarker << "\n";
  std::filesystem::create_directories(rec.folder + "/src");
  std::ofstream(rec.folder + "/src/main.ts") << "export const x = 1;\n";

  rec.rc = testing::run_app_window("workspace_window_itest", build_steps);
  std::error_code ec;
  std::filesystem::remove_all(rec.folder, ec);
}

class WorkspaceWindow : public testing::WindowScenarioTest<Record, record, run_scenario> {};

TEST_F(WorkspaceWindow, ATypedFolderIsListedAndAFileOpensInTheEditor) {
  EXPECT_EQ(record().rc, 0);
  ASSERT_EQ(seen("frame"), true) << "the frame did not come up in the native window";
  EXPECT_EQ(seen("folder.open"), true) << "the folder could not be opened";
  EXPECT_EQ(seen("tree"), true) << "README.md is not in the file tree";
  EXPECT_EQ(seen("editor"), true) << "the file did not open in the editor; toasts: " << seen("toasts");
}

TEST_F(WorkspaceWindow, TheEditorFollowsTheSystemAppearance) {
  EXPECT_TRUE(seen("editor.bg.light").is_number()) << "the editor is not light in light mode";
  EXPECT_TRUE(seen("editor.bg.dark").is_number()) << "the editor stays light in dark mode";
}

TEST_F(WorkspaceWindow, PicturesWritten) {
  testing::expect_pictures(record().shots, {"window-workspace-editor-light", "window-workspace-editor-dark"});
}

}  // namespace
}  // namespace velmo
