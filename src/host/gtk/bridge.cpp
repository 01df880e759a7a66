#include "host/gtk/bridge.hpp"

#include <nlohmann/json.hpp>

#include "host/gtk/backend.hpp"
#include "host/gtk/page_scripts.hpp"

namespace morvex::host::gtk {

namespace {

// Keeps the reply (and the script context its values are made in) until the call is answered.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), context(c) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void answer(bool ok, const nlohmann::json& value) {
        if (ok) {
            std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            JSCValue* v = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
        } else {
            std::string text =
                value.is_string()
                    ? value.get<std::string>()
                    : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            webkit_script_message_reply_return_error_message(reply, text.c_str());
        }
    }
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
};

}  // namespace

Bridge::Bridge(GtkBackend& backend, Caller caller)
    : backend_(backend), caller_(std::move(caller)) {}

void Bridge::attach(WebKitUserContentManager* content) {
    g_signal_connect(content, "script-message-with-reply-received::morvex", G_CALLBACK(on_message),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeName,
                                                                           nullptr);
}

void Bridge::detach(WebKitUserContentManager* content) {
    g_signal_handlers_disconnect_by_data(content, this);
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self) {
    auto* bridge = static_cast<Bridge*>(self);
    GtkBackend* backend = &bridge->backend_;
    nlohmann::json message;
    if (jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        message = nlohmann::json::parse(text ? text : "", nullptr, false);
        g_free(text);
    }
    const nlohmann::json* secret =
        message.is_object() && message.contains("secret") ? &message["secret"] : nullptr;
    if (!secret || !secret->is_string() || secret->get<std::string>() != backend->secret() ||
        !message.contains("cmd") || !message["cmd"].is_string()) {
        webkit_script_message_reply_return_error_message(
            reply, "the call did not come through the page API");
        return TRUE;
    }
    auto pending = main_thread_owned(
        backend, new PendingReply(webkit_script_message_reply_ref(reply),
                                  JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))));

    Invocation inv;
    inv.command = message["cmd"].get<std::string>();
    inv.args = message.contains("args") ? std::move(message["args"]) : nlohmann::json::object();
    bridge->caller_(inv);
    inv.responder = Responder([backend, pending](bool ok, nlohmann::json answer) mutable {
        if (backend->on_main_thread()) {
            pending->answer(ok, answer);
            return;
        }
        backend->post([pending, ok, answer = std::move(answer)] { pending->answer(ok, answer); });
    });
    backend->core().dispatch(std::move(inv));
    return TRUE;
}

}  // namespace morvex::host::gtk
