#include "platform/curl_lib.hpp"

#include <dlfcn.h>

#include <mutex>

#include "core/format.hpp"

namespace velmo::platform {

namespace {

// The library the program is built against (its soname).
constexpr const char* kCurlSoname = "libcurl.so.4";
constexpr const char* kMissingSymbol = "{} has no {}";

struct Loaded {
  CurlLib lib{};
  bool ok = false;
  std::string error;
};

// Binds `into` to the library's `name`; the first one missing is kept in `error`.
template <class F>
void bind(void* handle, const char* name, F& into, std::string& error) {
  into = reinterpret_cast<F>(::dlsym(handle, name));
  if (!into && error.empty()) error = core::format(kMissingSymbol, kCurlSoname, name);
}

Loaded load() {
  Loaded out;
  // Kept for the whole run: handles made with it may live until the process ends.
  void* h = ::dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    out.error = core::format(kCurlMissing, why ? why : kCurlSoname);
    return out;
  }
  std::string missing;
  CurlLib& l = out.lib;
  bind(h, "curl_global_init", l.global_init, missing);
  bind(h, "curl_easy_init", l.easy_init, missing);
  bind(h, "curl_easy_cleanup", l.easy_cleanup, missing);
  bind(h, "curl_easy_setopt", l.easy_setopt, missing);
  bind(h, "curl_easy_getinfo", l.easy_getinfo, missing);
  bind(h, "curl_easy_perform", l.easy_perform, missing);
  bind(h, "curl_easy_strerror", l.easy_strerror, missing);
  bind(h, "curl_multi_init", l.multi_init, missing);
  bind(h, "curl_multi_cleanup", l.multi_cleanup, missing);
  bind(h, "curl_multi_add_handle", l.multi_add_handle, missing);
  bind(h, "curl_multi_remove_handle", l.multi_remove_handle, missing);
  bind(h, "curl_multi_perform", l.multi_perform, missing);
  bind(h, "curl_multi_info_read", l.multi_info_read, missing);
  bind(h, "curl_multi_poll", l.multi_poll, missing);
  bind(h, "curl_multi_wakeup", l.multi_wakeup, missing);
  bind(h, "curl_slist_append", l.slist_append, missing);
  bind(h, "curl_slist_free_all", l.slist_free_all, missing);
  bind(h, "curl_url", l.url, missing);
  bind(h, "curl_url_cleanup", l.url_cleanup, missing);
  bind(h, "curl_url_set", l.url_set, missing);
  bind(h, "curl_url_get", l.url_get, missing);
  bind(h, "curl_free", l.free, missing);
  bind(h, "curl_version_info", l.version_info, missing);
  if (!missing.empty()) {
    out.error = core::format(kCurlMissing, missing);
    return out;
  }
  if (CURLcode rc = l.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    out.error = core::format(kCurlMissing, l.easy_strerror(rc));
    return out;
  }
  out.ok = true;
  return out;
}

const Loaded& loaded() {
  static const Loaded l = load();
  return l;
}

}  // namespace

const CurlLib* curl_lib() {
  const Loaded& l = loaded();
  return l.ok ? &l.lib : nullptr;
}

std::string curl_lib_error() { return loaded().error; }

void CurlSettings::refuse(const char* name, CURLcode rc) {
  const curl_version_info_data* v = curl_lib()->version_info(CURLVERSION_NOW);
  refused_ = core::format(kCurlSettingRefused, v && v->version ? v->version : "?", name, curl_lib()->easy_strerror(rc));
}

}  // namespace velmo::platform
