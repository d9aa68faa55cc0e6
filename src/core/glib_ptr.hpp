#pragma once
// Owning pointers for GLib-style C objects: each frees its object once with the right function.
//   GObjectPtr<WebKitWebView> v(webkit_web_view_new());   // g_object_unref
//   GCharPtr s(g_strdup("x"));                             // g_free
//   GErrorPtr err;  fn(..., err.out());                    // g_error_free
//   GPtr<GVariant, g_variant_unref> v(...);               // any other free function
#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace velmo::core {

template <class T, auto Free>
struct GDeleter {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};

template <class T, auto Free>
using GPtr = std::unique_ptr<T, GDeleter<T, Free>>;

inline void unref_gobject(gpointer p) { g_object_unref(p); }

template <class T>
using GObjectPtr = GPtr<T, unref_gobject>;

using GCharPtr = GPtr<gchar, g_free>;
using GStrvPtr = GPtr<gchar*, g_strfreev>;  // a NULL-terminated array of strings

// A GError slot for the out-parameter of a GLib call.
class GErrorPtr {
 public:
  GErrorPtr() = default;
  GErrorPtr(const GErrorPtr&) = delete;
  GErrorPtr& operator=(const GErrorPtr&) = delete;
  ~GErrorPtr() {
    if (err_) g_error_free(err_);
  }
  GError** out() { return &err_; }
  GError* get() const { return err_; }
  explicit operator bool() const { return err_ != nullptr; }
  const char* message() const { return err_ ? err_->message : ""; }

 private:
  GError* err_ = nullptr;
};

}  // namespace velmo::core
