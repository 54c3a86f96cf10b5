// RAII aliases for the GLib/GTK handles the backend keeps.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace tavrine::shell::gtk {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

using GErrorPtr = std::unique_ptr<GError, decltype(&g_error_free)>;

}  // namespace tavrine::shell::gtk
