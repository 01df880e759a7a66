// The page-to-host bridge of one web view: a script message with a reply is a page call when
// it carries the run's secret (only the top frame's page API has it); the core checks and
// dispatches it, and it is answered exactly once, on the main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "host/app.hpp"

namespace morvex::host::gtk {

class GtkBackend;

class Bridge {
  public:
    // Fills in the calling window, the web-view label and the address the call is judged by.
    using Caller = std::function<void(Invocation&)>;

    Bridge(GtkBackend& backend, Caller caller);
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Registers the message handler on `content`; `detach` disconnects it again.
    void attach(WebKitUserContentManager* content);
    void detach(WebKitUserContentManager* content);

  private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self);

    GtkBackend& backend_;
    Caller caller_;
};

}  // namespace morvex::host::gtk
