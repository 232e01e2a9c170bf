#pragma once

// Owners of the WebKitGTK and libsoup kinds, beside the GLib ones.
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "shell/glib_ptr.hpp"

namespace shell::gtk {

using SoupHeadersPtr = Owner<SoupMessageHeaders, soup_message_headers_unref, soup_message_headers_ref>;
using UserScriptPtr = Owner<WebKitUserScript, webkit_user_script_unref, webkit_user_script_ref>;
using ScriptReplyPtr =
    Owner<WebKitScriptMessageReply, webkit_script_message_reply_unref, webkit_script_message_reply_ref>;
using AppInfoPtr = Owner<WebKitApplicationInfo, webkit_application_info_unref, webkit_application_info_ref>;

}  // namespace shell::gtk
