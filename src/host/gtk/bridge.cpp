#include "host/gtk/bridge.hpp"

#include <nlohmann/json.hpp>

#include "host/gtk/backend.hpp"
#include "host/gtk/page_scripts.hpp"
#include "host/page_call.hpp"
#include "support/utf8.hpp"

namespace morvex::host::gtk {

namespace {

constexpr const char* kNotThroughPageApi = "the call did not come through the page API";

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
            return;
        }
        // An error goes back as a list holding its text, made from its bytes: an error message
        // of the reply would end at a NUL the text holds (a key or argument may hold one).
        std::string text = support::utf8_lossy(
            value.is_string()
                ? value.get_ref<const std::string&>()
                : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        GBytes* bytes = g_bytes_new(text.data(), text.size());
        JSCValue* v = jsc_value_new_string_from_bytes(context, bytes);
        g_bytes_unref(bytes);
        JSCValue* list = jsc_value_new_array(context, JSC_TYPE_VALUE, v, G_TYPE_NONE);
        webkit_script_message_reply_return_value(reply, list);
        g_object_unref(list);
        g_object_unref(v);
    }
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
};

// The `length` of a string, read without converting it (-1 when it has none).
double length_of(JSCValue* value) {
    JSCValue* length = jsc_value_object_get_property(value, "length");
    const double n = length && jsc_value_is_number(length) ? jsc_value_to_double(length) : -1;
    if (length) g_object_unref(length);
    return n;
}

std::string text_of(JSCValue* value) {
    gchar* text = jsc_value_to_string(value);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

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

// A call of the page API is the JSON text of the list [secret, key, arguments]. Any frame can
// post anything to the handler, so the size of a message is read before any of it is
// converted, and nothing of one without the run's secret is parsed.
gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self) {
    auto* bridge = static_cast<Bridge*>(self);
    GtkBackend* backend = &bridge->backend_;
    const std::string& secret = backend->secret();
    if (!jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, kNotThroughPageApi);
        return TRUE;
    }
    const double envelope = static_cast<double>(call_envelope_length(secret.size()));
    const double length = length_of(value) - envelope;
    if (length > static_cast<double>(kMaxCallLength)) {
        webkit_script_message_reply_return_error_message(
            reply, call_too_large_text(static_cast<std::size_t>(length)).c_str());
        return TRUE;
    }
    std::string message = text_of(value);
    if (!message.starts_with(call_message_lead(secret))) {
        webkit_script_message_reply_return_error_message(reply, kNotThroughPageApi);
        return TRUE;
    }
    auto pending = main_thread_owned(
        backend, new PendingReply(webkit_script_message_reply_ref(reply),
                                  JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))));
    auto call = read_page_call(std::move(message));
    if (auto* error = std::get_if<std::string>(&call)) {
        pending->answer(false, *error);
        return TRUE;
    }
    auto& read = std::get<PageCall>(call);

    Invocation inv;
    inv.command = std::move(read.command);
    inv.args = std::move(read.args);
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
