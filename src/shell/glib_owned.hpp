#pragma once
// Owners for what GLib, GIO, libsoup, libsecret and WebKit hand us: a std::unique_ptr whose
// deleter is the value's own release, named in the owner's type. Each value is given to its owner
// where it is made, and its reference goes when the owner does.
//
// std::unique_ptr rather than GLib's g_autoptr: an owner here is often a class member, or moves
// into a result or out of a function, and g_autoptr only ends a local scope. The kinds of
// libsecret, libsoup and WebKit name their release where they are held, e.g.
// Owned<SecretValue, secret_value_unref>, so that this header includes GLib alone.
//
// A floating reference (a new GTK widget, a g_variant_new result passed to a call) is taken by
// what it is passed to and never held here.
//
// Include this only where GLib is included already.

#include <glib-object.h>

#include <memory>

namespace quorvane::shell {

template <auto release>
struct Release {
  template <class T>
  void operator()(T* value) const {
    release(value);
  }
};

// Holds a `T*` and lets it go with `release`.
template <class T, auto release>
using Owned = std::unique_ptr<T, Release<release>>;

// A reference to a GObject of any class.
template <class T>
using ObjectRef = Owned<T, g_object_unref>;

using OwnedError = Owned<GError, g_error_free>;
using OwnedText = Owned<char, g_free>;  // text GLib allocated: a gchar* to be g_free'd
using OwnedBytes = Owned<GBytes, g_bytes_unref>;
using OwnedHashTable = Owned<GHashTable, g_hash_table_unref>;
using OwnedVariant = Owned<GVariant, g_variant_unref>;
using OwnedMainContext = Owned<GMainContext, g_main_context_unref>;

// A list whose items are borrowed: only the list goes.
using OwnedList = Owned<GList, g_list_free>;
// A list of GObjects that holds a reference to each: the list and every reference go.
inline void free_object_list(GList* list) {
  g_list_free_full(list, g_object_unref);
}
using ObjectList = Owned<GList, free_object_list>;

// Fills an owner through a call's out-parameter once the expression that makes the call is done
// (for an `if`, its condition):
//   OwnedError error;
//   if (!g_app_info_launch_default_for_uri(uri, nullptr, into(error))) ...
// Not for a call of variable arguments (g_variant_get), which takes no conversion.
template <class T, auto release>
class Into {
 public:
  explicit Into(Owned<T, release>& owner) : owner_(owner) {}
  ~Into() { owner_.reset(value_); }
  Into(const Into&) = delete;
  Into& operator=(const Into&) = delete;

  operator T**() && { return &value_; }

 private:
  Owned<T, release>& owner_;
  T* value_ = nullptr;
};

template <class T, auto release>
Into<T, release> into(Owned<T, release>& owner) {
  return Into<T, release>(owner);
}

}  // namespace quorvane::shell
