#pragma once

// Owners for the GLib, GObject, GTK, WebKit and JavaScriptCore handles the shell holds. Each owner releases
// its handle with the one call that matches how the handle was obtained; none of them adds a reference on its
// own. A handle goes into an owner only when the call that produced it hands over a reference ("transfer
// full"): a borrowed handle ("transfer none") is either referenced first, explicitly, or not owned here at
// all. Widgets stay out of these owners: GTK owns a toplevel window, and a container sinks its children's
// floating reference. Private to the platform folder; includes GTK and WebKit. Any thread, as the handle
// itself allows.

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace velto::platform {

// Calls `Release` on a non-null handle.
template <auto Release> struct glib_release {
    template <class T> void operator()(T* handle) const { Release(handle); }
};

template <class T, auto Release> using glib_owner = std::unique_ptr<T, glib_release<Release>>;

// One reference to a GObject (JSCValue, JSCContext, GInputStream, a web context, ...).
template <class T> using gobject_ptr = glib_owner<T, g_object_unref>;
// A string or buffer from g_malloc, e.g. the text of jsc_value_to_string.
using gchar_ptr = glib_owner<char, g_free>;
using gerror_ptr = glib_owner<GError, g_error_free>;
using gbytes_ptr = glib_owner<GBytes, g_bytes_unref>;
// A GVariant that has been sunk (g_variant_ref_sink) or was never floating.
using gvariant_ptr = glib_owner<GVariant, g_variant_unref>;
using gdk_event_ptr = glib_owner<GdkEvent, gdk_event_free>;
using soup_headers_ptr = glib_owner<SoupMessageHeaders, soup_message_headers_unref>;
using user_script_ptr = glib_owner<WebKitUserScript, webkit_user_script_unref>;
using script_reply_ptr = glib_owner<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using application_info_ptr = glib_owner<WebKitApplicationInfo, webkit_application_info_unref>;

// Lets a C function that reports through a `T**` out-parameter (a GError, most often) fill an owner:
// `call(..., out_param(error))` hands the call a fresh null pointer and puts what the call left there into
// `error` at the end of the full expression, releasing what `error` held before. As C++23's std::out_ptr.
template <class Owner> class out_param_t {
  public:
    using pointer = typename Owner::pointer;
    explicit out_param_t(Owner& owner) : m_owner(owner) {}
    out_param_t(const out_param_t&) = delete;
    out_param_t& operator=(const out_param_t&) = delete;
    ~out_param_t() { m_owner.reset(m_raw); }
    operator pointer*() { return &m_raw; }

  private:
    Owner& m_owner;
    pointer m_raw = nullptr;
};

template <class Owner> out_param_t<Owner> out_param(Owner& owner) {
    return out_param_t<Owner>(owner);
}

} // namespace velto::platform
