#include "overlay/overlay.hpp"

#include "config/capabilities.hpp"
#include "core/error.hpp"
#include "perception/foreground.hpp"
#include "platform/platform.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo::overlay {

namespace {

constexpr const char* kOverlayMissing = "overlay window missing";
constexpr const char* kOverlayShown = "orvu:overlay-shown";

// Both events go to the overlay alone; a failed send is dropped.
void announce_overlay(AppHandle& app, platform::Platform& p) {
  app.emit_to(config::kOverlayLabel, kOverlayShown, OJson(nullptr));
  auto info = perception::probe_foreground_app(p);
  app.emit_to(config::kOverlayLabel, perception::kForegroundEvent, perception::to_json(info));
}

}  // namespace

void toggle_overlay_window(AppHandle& app, platform::Platform& p) {
  WindowOps* w = app.window(config::kOverlayLabel);
  if (!w) return;
  auto visible = w->is_visible();
  if (visible && *visible) {
    (void)w->hide();
    return;
  }
  // Every failure below is dropped; later steps run all the same.
  (void)w->show();
  (void)w->set_focus();
  announce_overlay(app, p);
}

void register_overlay_commands(CommandTable& t) {
  t.sync("orvu_show_overlay", [](ArgReader&, CallContext& ctx) -> OJson {
    WindowOps* w = ctx.app.window(config::kOverlayLabel);
    if (!w) fail(kOverlayMissing);
    if (Status shown = w->show(); !shown) fail(shown.error());
    if (Status focused = w->set_focus(); !focused) fail(focused.error());
    announce_overlay(ctx.app, ctx.platform);
    return nullptr;
  });
  t.sync("orvu_hide_overlay", [](ArgReader&, CallContext& ctx) -> OJson {
    WindowOps* w = ctx.app.window(config::kOverlayLabel);
    if (!w) return nullptr;
    if (Status hidden = w->hide(); !hidden) fail(hidden.error());
    return nullptr;
  });
  t.sync("orvu_toggle_overlay", [](ArgReader&, CallContext& ctx) -> OJson {
    toggle_overlay_window(ctx.app, ctx.platform);
    return nullptr;
  });
}

}  // namespace velmo::overlay
