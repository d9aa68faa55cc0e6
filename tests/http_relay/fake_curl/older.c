// A stand-in for a libcurl older than the settings the program uses: it answers
// CURLE_UNKNOWN_OPTION for them, as such a library does, names itself 7.74.0, and hands every
// other call to the real library.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

static void* real_sym(const char* name) {
  static void* real;
  if (!real) real = dlopen(VELMO_REAL_CURL, RTLD_NOW | RTLD_LOCAL);
  void* f = real ? dlsym(real, name) : NULL;
  if (!f) abort();
  return f;
}

#define PASS(ret, name, params, args)                        \
  ret name params {                                          \
    static ret(*f) params;                                   \
    if (!f) *(void**)&f = real_sym(#name);                   \
    return f args;                                           \
  }

PASS(CURLcode, curl_global_init, (long flags), (flags))
PASS(CURL*, curl_easy_init, (void), ())
PASS(CURLcode, curl_easy_perform, (CURL* c), (c))
PASS(const char*, curl_easy_strerror, (CURLcode rc), (rc))
PASS(CURLM*, curl_multi_init, (void), ())
PASS(CURLMcode, curl_multi_cleanup, (CURLM* m), (m))
PASS(CURLMcode, curl_multi_add_handle, (CURLM* m, CURL* c), (m, c))
PASS(CURLMcode, curl_multi_remove_handle, (CURLM* m, CURL* c), (m, c))
PASS(CURLMcode, curl_multi_perform, (CURLM* m, int* running), (m, running))
PASS(CURLMsg*, curl_multi_info_read, (CURLM* m, int* left), (m, left))
PASS(CURLMcode, curl_multi_poll, (CURLM* m, struct curl_waitfd fds[], unsigned n, int ms, int* ret),
     (m, fds, n, ms, ret))
PASS(CURLMcode, curl_multi_wakeup, (CURLM* m), (m))
PASS(struct curl_slist*, curl_slist_append, (struct curl_slist* l, const char* s), (l, s))
PASS(CURLU*, curl_url, (void), ())
PASS(CURLUcode, curl_url_set, (CURLU* u, CURLUPart what, const char* part, unsigned flags), (u, what, part, flags))
PASS(CURLUcode, curl_url_get, (CURLU* u, CURLUPart what, char** part, unsigned flags), (u, what, part, flags))

#define PASS_VOID(name, params, args)                        \
  void name params {                                         \
    static void(*f) params;                                  \
    if (!f) *(void**)&f = real_sym(#name);                   \
    f args;                                                  \
  }

PASS_VOID(curl_easy_cleanup, (CURL* c), (c))
PASS_VOID(curl_slist_free_all, (struct curl_slist* l), (l))
PASS_VOID(curl_url_cleanup, (CURLU* u), (u))
PASS_VOID(curl_free, (void* p), (p))

curl_version_info_data* curl_version_info(CURLversion age) {
  static curl_version_info_data data;
  static curl_version_info_data* (*f)(CURLversion);
  if (!f) *(void**)&f = real_sym("curl_version_info");
  memcpy(&data, f(age), sizeof data);
  data.version = "7.74.0";
  data.version_num = 0x074a00;
  return &data;
}

// Settings arrive as a long, a pointer or a curl_off_t, as the option's number says.
CURLcode curl_easy_setopt(CURL* c, CURLoption option, ...) {
  static CURLcode (*f)(CURL*, CURLoption, ...);
  if (!f) *(void**)&f = real_sym("curl_easy_setopt");
  if (option == CURLOPT_PREREQFUNCTION || option == CURLOPT_PREREQDATA || option == CURLOPT_PROTOCOLS_STR)
    return CURLE_UNKNOWN_OPTION;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = f(c, option, va_arg(ap, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = f(c, option, va_arg(ap, curl_off_t));
  } else {
    rc = f(c, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* c, CURLINFO info, ...) {
  static CURLcode (*f)(CURL*, CURLINFO, ...);
  if (!f) *(void**)&f = real_sym("curl_easy_getinfo");
  va_list ap;
  va_start(ap, info);
  CURLcode rc = f(c, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}
