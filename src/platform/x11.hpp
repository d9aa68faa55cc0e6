#pragma once
// Xlib for the X adapters, in one place. Xlib spells its int result type as a macro, `Status`,
// which would rewrite every later mention of core::Status (core/status.hpp); the macro is dropped
// here, after every X header the tree uses, and X results are read as int. Include this instead of
// <X11/...> and after any header that pulls Xlib in itself (gdk/gdkx.h), which must come first.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#undef Status
