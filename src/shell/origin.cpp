#include "shell/origin.hpp"

#include <glib.h>

#include <string>

#include "config/app_config.hpp"
#include "core/glib_ptr.hpp"
#include "core/json.hpp"
#include "plugins/plugins.hpp"

using namespace velmo::core;

namespace velmo::shell {

namespace {
constexpr const char* kPageHost = "localhost";
}

bool is_program_uri(std::string_view uri) {
  if (uri.find('\0') != std::string_view::npos) return false;
  std::string text(uri);
  GPtr<GUri, g_uri_unref> uri_ptr(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
  GUri* u = uri_ptr.get();
  if (!u) return false;
  const char* scheme = g_uri_get_scheme(u);
  const char* host = g_uri_get_host(u);
  bool ok = scheme && g_ascii_strcasecmp(scheme, config::kPageScheme) == 0 && host &&
            g_ascii_strcasecmp(host, kPageHost) == 0 && g_uri_get_port(u) == -1 && g_uri_get_userinfo(u) == nullptr;
  return ok;
}

NavigationVerdict navigation_verdict(NavigationKind kind, std::string_view uri) {
  const bool own = is_program_uri(uri);
  switch (kind) {
    case NavigationKind::NewWindow:
      // The program opens no windows from its pages.
      return !own && plugins::shell_open_allowed(uri) ? NavigationVerdict::OpenOutside : NavigationVerdict::Refuse;
    case NavigationKind::LinkClick:
      if (own) return NavigationVerdict::Allow;
      return plugins::shell_open_allowed(uri) ? NavigationVerdict::OpenOutside : NavigationVerdict::Refuse;
    case NavigationKind::Other:
      break;
  }
  return NavigationVerdict::Allow;
}

bool main_frame_may_load(std::string_view uri) { return is_program_uri(uri); }

std::string top_frame_filter_rules() {
  Json block = {{"trigger", {{"url-filter", ".*"}, {"resource-type", {"document"}}, {"load-context", {"top-frame"}}}},
                {"action", {{"type", "block"}}}};
  Json own = {{"trigger", {{"url-filter", std::string("^") + config::kPageScheme + "://" + kPageHost + "/"},
                           {"resource-type", {"document"}}}},
              {"action", {{"type", "ignore-previous-rules"}}}};
  return dump_json(Json::array({block, own}));
}

}  // namespace velmo::shell
