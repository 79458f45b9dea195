// Owning handles for what GLib and the libraries built on it hand out: one
// reference, or one block of g_malloc'd memory, given back exactly once when
// the handle goes (or handed on with release()): base::Owned, with a GObject's
// reference as what it holds unless told otherwise.
//
//   Owned<JSCValue> value(jsc_value_new_string(context, text));   // g_object_unref
//   Owned<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(...));
//   OwnedText text(jsc_value_to_string(value.get()));              // g_free
//   Owned<JSCContext> mine = add_ref(context);                    // a reference of our own
#pragma once

#include <glib-object.h>

#include "base/owned.hpp"

namespace shell {

// Holds one reference (or object) of type T, given back with `Release`; a
// GObject's reference by default.
template <class T, auto Release = g_object_unref>
using Owned = base::Owned<T, Release>;

// Text (or other memory) that g_free gives back.
using OwnedText = Owned<char, g_free>;

// A new reference of our own to a GObject.
template <class T>
Owned<T> add_ref(T* object) {
  return Owned<T>(static_cast<T*>(g_object_ref(object)));
}

}  // namespace shell
