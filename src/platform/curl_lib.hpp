#pragma once
// libcurl, loaded the first time the program speaks HTTP rather than when it starts: the library
// and the twenty-odd libraries it needs (TLS, Kerberos, LDAP, SSH, ...) took about a third of a
// headless start, and most runs answer their first requests without the network.
//
// Calls go through the table `curl_lib()` answers; a handle made with it is only ever released
// through it, so code holding a handle may use the table without checking it again.
#include <curl/curl.h>

#include <optional>
#include <string>

namespace velmo::platform {

// Answered (with the loader's reason) when libcurl could not be loaded.
inline constexpr const char* kCurlMissing = "the HTTP library (libcurl) could not be loaded: {}";
// Answered when the library refuses a setting a request relies on: its version, the setting, its
// reason ("An unknown option was passed in to libcurl" from one older than the setting).
inline constexpr const char* kCurlSettingRefused = "the HTTP library (libcurl {}) refused the setting {}: {}";

struct CurlLib {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_free) free;
  decltype(&::curl_version_info) version_info;
};

// libcurl's entry points, loaded and globally initialised on the first call (from any thread);
// null when it could not be, and then `curl_lib_error()` says why (kCurlMissing's text).
const CurlLib* curl_lib();
std::string curl_lib_error();

// The settings of one handle, made in order through the loaded library. A library that does not
// know a setting answers so and would send the request without it (no read time-out, no protocol
// limit): the first refusal is kept, and the request must not be sent then.
class CurlSettings {
 public:
  explicit CurlSettings(CURL* easy) : easy_(easy) {}
  template <class V>
  void set(CURLoption option, const char* name, V value) {
    if (refused_) return;
    if (CURLcode rc = curl_lib()->easy_setopt(easy_, option, value); rc != CURLE_OK) refuse(name, rc);
  }
  // kCurlSettingRefused filled in for the first refusal; nullopt when every setting was taken.
  const std::optional<std::string>& refused() const { return refused_; }

 private:
  void refuse(const char* name, CURLcode rc);
  CURL* easy_;
  std::optional<std::string> refused_;
};

// Makes a setting under its own name ("CURLOPT_URL"), for the refusal's text.
#define VELMO_CURL_SET(settings, option, value) (settings).set(option, #option, value)

}  // namespace velmo::platform
