#pragma once

// Owners of GLib and GObject pointers, for every layer that links GLib.
#include <glib-object.h>

#include "shell/owner.hpp"

namespace shell {

// One reference to a GObject.
template <class T>
using GPtr = Owner<T, g_object_unref, g_object_ref>;

using GBytesPtr = Owner<GBytes, g_bytes_unref, g_bytes_ref>;
using GVariantPtr = Owner<GVariant, g_variant_unref, g_variant_ref>;
using GUriPtr = Owner<GUri, g_uri_unref, g_uri_ref>;

using GErrorPtr = Owner<GError, g_error_free>;
// Memory that GLib gave out to be freed with g_free: strings, decoded bytes.
template <class T>
using GMemPtr = Owner<T, g_free>;
using GCharsPtr = GMemPtr<gchar>;
using GStrvPtr = Owner<gchar*, g_strfreev>;

}  // namespace shell
