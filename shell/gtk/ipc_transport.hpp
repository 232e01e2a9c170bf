#pragma once

#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <string>

namespace shell {
class App;
}

namespace shell::gtk {

// The window a call comes from: its application, label and page URL.
struct IpcTarget {
  App* app = nullptr;
  std::string window_label;
  std::string page_url;
};

// Handles one request on the IPC scheme; the request is always finished.
void serve_ipc_request(WebKitURISchemeRequest* request, IpcTarget target);

// A window's page was replaced: the body it was sending in parts is dropped.
void drop_parted_body(const std::string& window_label);

// Handles one script message of the page bridge; answers through `reply`.
void receive_ipc_message(IpcTarget target, JSCValue* value, WebKitScriptMessageReply* reply);

}  // namespace shell::gtk
