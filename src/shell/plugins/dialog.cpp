/*
 * Serves the page's file, folder and message dialogs through GTK. handle reads the call's options,
 * builds a modal dialog over the shell's window and returns at once, while the answer waits in a
 * heap-allocated Pending holding a copy of the call's Reply. The dialog's response signal hands
 * that Pending to a callback, which takes ownership, answers inside guard_callback and then
 * releases the dialog. Confirmed file picks are answered by answer_file_pick, which turns the
 * chosen names into one path, null or an array.
 */
#include "shell/plugins/dialog.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "shell/callback_guard.hpp"
#include "shell/gtk_shell.hpp"

namespace homvale::shell::plugins {

namespace {

// Carries what a response callback needs after handle has returned: the reply to answer and
// whether an array is expected. It is allocated in handle and freed by the callback that receives
// it.
struct Pending {
    Reply reply;
    bool multiple = false;
};

// A missing key and a value of another type both give an empty string, which callers treat as
// unset.
std::string opt_string(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// True only for a present boolean true, so a string such as "true" counts as false.
bool opt_bool(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

// A call left unanswered by a throw is refused when its last copy goes with `pending`.
void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Takes ownership back from the signal data, so the Pending is freed on every way out of this
    // callback.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    guard_callback("dialogue de fichiers", [&] {
        // Cancel, closing the window or any other response answers null rather than refusing the
        // call.
        if (response != GTK_RESPONSE_ACCEPT) {
            pending->reply.null();  // cancelled
            return;
        }
        // The list and each name are newly allocated; the names are copied into std::string before
        // g_slist_free_full releases both.
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        std::vector<std::string> names;
        for (GSList* l = files; l; l = l->next) names.emplace_back(static_cast<char*>(l->data));
        g_slist_free_full(files, g_free);
        answer_file_pick(pending->reply, names, pending->multiple);
    });
    // Drops the reference taken by gtk_file_chooser_native_new in handle, once, after the dialog's
    // response.
    g_object_unref(dialog);
}

class Dialog final : public Plugin {
public:
    std::string name() const override { return "dialog"; }

    bool handle(GtkShell& shell, PluginCall& call) override {
        // A missing options key gives an empty object. A present one of another type is refused
        // below, and true is still returned because the command was handled.
        nlohmann::json options = call.args.value("options", nlohmann::json::object());
        if (!options.is_object()) {
            call.reply.refuse("invalid args `options` for command `" + call.command + "`: expected an object");
            return true;
        }
        if (call.command == "open" || call.command == "save") {
            bool save = call.command == "save";
            // Folder selection applies only to open; a save dialog ignores both directory and
            // multiple.
            bool directory = !save && opt_bool(options, "directory");
            auto action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                               : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
            std::string title = opt_string(options, "title");
            // An empty title passes null, so GTK's default title is used.
            GtkFileChooserNative* dialog =
                gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), shell.gtk_window(), action, nullptr, nullptr);
            auto* chooser = GTK_FILE_CHOOSER(dialog);
            bool multiple = !save && opt_bool(options, "multiple");
            gtk_file_chooser_set_select_multiple(chooser, multiple);
            gtk_file_chooser_set_local_only(chooser, TRUE);
            if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            // An existing folder becomes the starting folder; any other value, e.g.
            // "/tmp/report.pdf", is preselected as a file name.
            if (auto start = opt_string(options, "defaultPath"); !start.empty()) {
                if (g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, start.c_str());
                else gtk_file_chooser_set_filename(chooser, start.c_str());
            }
            gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
            // Heap-allocated because the answer comes after handle returns; ownership passes to
            // on_file_response through the signal data.
            auto* pending = new Pending{call.reply, multiple};
            g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), pending);
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
            return true;
        }
        if (call.command == "message") {
            // The text comes from the top-level args, not from options; a missing message gives an
            // empty body.
            std::string text = call.args.value("message", std::string());
            std::string title = opt_string(options, "title");
            std::string kind = opt_string(options, "kind");
            // Either buttons "OkCancel" or confirm true gives OK and Cancel; otherwise there is a
            // single OK button.
            bool confirm = opt_string(options, "buttons") == "OkCancel" || opt_bool(options, "confirm");
            GtkWidget* box = gtk_message_dialog_new(
                shell.gtk_window(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
                confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text.c_str());
            // Without a title, the window takes the configured product name.
            gtk_window_set_title(GTK_WINDOW(box), title.empty() ? shell.config().product_name.c_str() : title.c_str());
            auto* pending = new Pending{call.reply, false};
            // A captureless lambda turned into a plain function pointer by the unary plus, as
            // G_CALLBACK needs. It answers true only for OK, so Cancel or closing the box gives
            // false, then destroys the box.
            g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                                 std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                                 guard_callback("boîte de message",
                                                [&] { p->reply.value(nlohmann::json(response == GTK_RESPONSE_OK)); });
                                 gtk_widget_destroy(GTK_WIDGET(d));
                             }),
                             pending);
            gtk_widget_show(box);
            return true;
        }
        return false;
    }
};

}  // namespace

void answer_file_pick(const Reply& reply, const std::vector<std::string>& names, bool multiple) {
    nlohmann::json paths = nlohmann::json::array();
    for (const auto& n : names) {
        // The page could only get a wrong path back: it is told no, and shows its own text.
        if (!g_utf8_validate(n.data(), static_cast<gssize>(n.size()), nullptr)) {
            // The refusal shows a repaired copy of the name, so the message text itself is valid
            // UTF-8.
            gchar* shown = g_utf8_make_valid(n.data(), static_cast<gssize>(n.size()));
            reply.refuse(fmt::format("chemin choisi illisible (pas en UTF-8) : {}", shown));
            g_free(shown);
            return;
        }
        paths.push_back(n);
    }
    // With multiple, an array is sent, possibly empty. Otherwise null is sent when nothing was
    // chosen, else the first name alone, e.g. ["/a","/b"] with multiple false gives "/a".
    if (multiple) reply.value(paths);
    else if (paths.empty()) reply.null();
    else reply.value(paths[0]);
}

std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<Dialog>(); }

}  // namespace homvale::shell::plugins
