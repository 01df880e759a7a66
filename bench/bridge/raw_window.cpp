// The anchor of the bridge bench: a bare WebKitGTK window whose page times raw script-message
// round trips, in the two forms WebKit offers: a message whose answer the host sends back by
// evaluating a script in the page, and a message with a reply. Same window and web settings as
// morvex's. Prints the page's figures (one JSON line) and ends.
//
//   morvex_bench_raw_window <page address>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

WebKitWebView* g_view = nullptr;

// "raw": answered by evaluating a script in the page, which settles the call's Promise.
void on_raw(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    std::string script = "window.__rawAnswer(" + std::to_string(jsc_value_to_int32(value)) +
                         ", \"\\\"0.27.1\\\"\");";
    webkit_web_view_evaluate_javascript(g_view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

// "rawReply": answered through the message's reply.
gboolean on_raw_reply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                      gpointer) {
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "\"0.27.1\"");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

void on_result(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    std::printf("%s\n", text);
    std::fflush(stdout);
    g_free(text);
    gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <page address>\n", argv[0]);
        return 2;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "cannot open display\n");
        return 1;
    }
    auto* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::raw", G_CALLBACK(on_raw), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "raw");
    g_signal_connect(content, "script-message-with-reply-received::rawReply",
                     G_CALLBACK(on_raw_reply), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "rawReply",
                                                                           nullptr);
    g_signal_connect(content, "script-message-received::result", G_CALLBACK(on_result), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "result");

    auto* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    auto* context = webkit_web_context_new_ephemeral();
    g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                          "user-content-manager", content, "settings", settings,
                                          nullptr));
    auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 1320, 880);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(g_view, argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
