/*
 * Runs the shell on GTK and WebKit: one application, one window with its web view, two URI schemes
 * serving the page and granted files, and the message channel between page and program.
 * Builder::build makes the GtkShell, registers the application and sets up core and added plugins.
 * run starts the main loop, whose first activation creates the window and then runs the setup
 * hook. A page message is checked for its key, size and depth, then routed by the permission table
 * to the one-thread command queue or to a plugin. Replies, events and channel messages return on
 * the main thread.
 */
#include "shell/gtk_shell.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/callback_guard.hpp"
#include "shell/json_depth.hpp"
#include "shell/plugins/log.hpp"
#include "shell/plugins/notification.hpp"
#include "shell/plugins/opener.hpp"

namespace homvale::shell {

namespace {

// Runs a std::function on the main context, from any thread.
void invoke_on_main(std::function<void()> fn) {
    // The function moves to the heap so it outlives this call. GLib runs it once
    // (G_SOURCE_REMOVE), immediately if the caller already owns the default context, otherwise
    // from the loop. The destroy notify then deletes it.
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* f = static_cast<std::function<void()>*>(data);
            guard_callback("tâche de la boucle principale", [f] { (*f)(); });
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Errors carry the HTTP-like status as their code in the "homvale-shell" domain, and WebKit fails
// the request with the text.
GError* make_error(int code, const std::string& text) {
    return g_error_new_literal(g_quark_from_static_string("homvale-shell"), code, text.c_str());
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

void finish_with_stream(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size,
                        std::string_view content_type, const HeaderList& headers) {
    // Every answer built here is a 200 with the given stream and announced size. Failures go
    // through finish_with_error instead.
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The header set replaces the response's own: it must carry the type too (nosniff).
    soup_message_headers_append(h, "Content-Type", type.c_str());
    for (auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response, h);  // takes h
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void finish_with_bytes(WebKitURISchemeRequest* request, std::string bytes, std::string_view content_type,
                       const HeaderList& headers) {
    auto size = static_cast<gint64>(bytes.size());
    // g_memdup2 gives the GBytes its own copy, so the std::string can go when this returns. The
    // local references to stream and bytes are dropped once the response is handed to WebKit.
    GBytes* data = g_bytes_new_take(g_memdup2(bytes.data(), bytes.size()), bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    finish_with_stream(request, stream, size, content_type, headers);
    g_object_unref(stream);
    g_bytes_unref(data);
}

void finish_with_error(WebKitURISchemeRequest* request, int code, const std::string& why) {
    GError* e = make_error(code, why);
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
}

// A granted file as the answer's body. The stream cannot be polled, so GLib runs each read in
// a worker thread: a large or slow file never holds up the window. A read error, or the file
// ending before the size the answer announced, fails the read and with it the answer.
struct HomvaleAssetStream {
    // fd belongs to the stream once set and is closed by close or finalize. size is the length
    // announced in the answer, and done counts the bytes delivered so far.
    GInputStream parent;
    int fd;
    gint64 size;
    gint64 done;
};
struct HomvaleAssetStreamClass {
    GInputStreamClass parent_class;
};
G_DEFINE_TYPE(HomvaleAssetStream, homvale_asset_stream, G_TYPE_INPUT_STREAM)

gssize homvale_asset_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                 GError** error) {
    auto* self = reinterpret_cast<HomvaleAssetStream*>(stream);
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
    // Reads never pass the announced size. With size 100 and done 96, a request for 4096 bytes is
    // cut to 4, and once done reaches size the stream reports its end even if the file has grown.
    const gint64 left = self->size - self->done;
    if (left <= 0) return 0;
    if (count > static_cast<gsize>(left)) count = static_cast<gsize>(left);
    for (;;) {
        ssize_t n = ::read(self->fd, buffer, count);
        // A read interrupted by a signal is retried rather than failed.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "lecture du fichier : %s", g_strerror(err));
            return -1;
        }
        // An early end of file is reported as an error, not as the stream's end, so an answer that
        // is shorter than announced fails instead of ending quietly.
        if (n == 0) {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT,
                                "le fichier a raccourci pendant la lecture");
            return -1;
        }
        self->done += n;
        return n;
    }
}

gboolean homvale_asset_stream_close(GInputStream* stream, GCancellable*, GError**) {
    auto* self = reinterpret_cast<HomvaleAssetStream*>(stream);
    // Closing more than once is harmless: the fd becomes -1 after the first close, and finalize
    // calls this again for a stream dropped without being closed.
    if (self->fd >= 0) ::close(self->fd);
    self->fd = -1;
    return TRUE;
}

void homvale_asset_stream_finalize(GObject* object) {
    homvale_asset_stream_close(G_INPUT_STREAM(object), nullptr, nullptr);
    G_OBJECT_CLASS(homvale_asset_stream_parent_class)->finalize(object);
}

void homvale_asset_stream_class_init(HomvaleAssetStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = homvale_asset_stream_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = homvale_asset_stream_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = homvale_asset_stream_close;
}

void homvale_asset_stream_init(HomvaleAssetStream* self) {
    self->fd = -1;
    self->size = 0;
    self->done = 0;
}

// One asset: request, found and opened in a worker thread, then answered on the window's.
struct AssetJob {
    // The request is referenced so it stays valid through the worker and the answer. The
    // destructor drops that reference and closes any fd not handed on to a stream.
    AssetJob(WebKitURISchemeRequest* r, const AssetScope* s, std::string p)
        : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))), scope(s), url_path(std::move(p)) {}
    AssetJob(const AssetJob&) = delete;
    AssetJob& operator=(const AssetJob&) = delete;
    WebKitURISchemeRequest* request;
    const AssetScope* scope;
    std::string url_path;
    // fd, size and file are filled by open_asset on success. A non-zero code with its reason marks
    // a failure to be answered as an error.
    int fd = -1;
    gint64 size = 0;
    std::string file;
    int code = 0;
    const char* why = nullptr;
    ~AssetJob() {
        if (fd >= 0) ::close(fd);
        g_object_unref(request);
    }
};

void open_asset(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<AssetJob*>(data);
    // Runs in a GLib worker thread and touches only the job and the scope. resolve takes the
    // scope's own mutex.
    auto file = job->scope->resolve(job->url_path);
    if (!file) {
        job->code = 403;
        job->why = "asset not allowed";
    } else if ((job->fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) < 0) {
        job->code = 404;
        job->why = "asset unreadable";
    } else {
        struct stat st {};
        // fstat checks the descriptor that will actually be read, so the type test and the
        // announced size both describe that same open file.
        if (::fstat(job->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            job->code = 404;
            job->why = "asset unreadable";
        } else {
            job->size = static_cast<gint64>(st.st_size);
            job->file = file->string();
        }
    }
    // The task always reports success; the outcome travels in the job.
    g_task_return_boolean(task, TRUE);
}

void answer_asset(GObject*, GAsyncResult* result, gpointer) {
    auto* job = static_cast<AssetJob*>(g_task_get_task_data(G_TASK(result)));
    // A failed lookup or open answers with its 403 or 404 and opens no stream.
    if (job->code) return finish_with_error(job->request, job->code, job->why);
    auto* stream = static_cast<HomvaleAssetStream*>(g_object_new(homvale_asset_stream_get_type(), nullptr));
    // exchange hands the descriptor to the stream, so the job's destructor no longer closes it.
    stream->fd = std::exchange(job->fd, -1);
    stream->size = job->size;
    // A granted file stays passive: no script of its own runs, it reaches nothing.
    const std::string_view type = content_type_for(job->file);
    // Only the page's origin may read the answer cross-origin. PDFs get their own policy, other
    // files the general asset policy, and nosniff keeps the browser to the declared type.
    finish_with_stream(job->request, G_INPUT_STREAM(stream), job->size, type,
                       {{"Access-Control-Allow-Origin", std::string(kPageOrigin)},
                        {"Content-Security-Policy",
                         std::string(type == "application/pdf" ? kPdfAssetPolicy : kAssetPolicy)},
                        {"X-Content-Type-Options", "nosniff"}});
    g_object_unref(stream);
}

// Compares only the first p.size() bytes; a shorter s simply yields false.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// 128 random bits as hex, new for every window.
std::string new_channel_key() {
    // getrandom may return fewer bytes than asked, so it loops until all 16 are filled. An error
    // other than EINTR throws. The result is 32 lowercase hex characters.
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("aléa système indisponible");
        }
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// A string's length as the engine holds it, read there: nothing of the string is copied out.
// -1 when it cannot be read.
double engine_string_length(JSCValue* value) {
    JSCContext* ctx = jsc_value_get_context(value);
    // A small function is evaluated in the value's own context and called with it, so the length
    // (in UTF-16 units) is read inside the engine. A missing function or a non-number result
    // leaves -1.
    JSCValue* fn = jsc_context_evaluate(ctx, "(s => s.length)", -1);
    double length = -1;
    if (fn && jsc_value_is_function(fn)) {
        JSCValue* n = jsc_value_function_call(fn, JSC_TYPE_VALUE, value, G_TYPE_NONE);
        if (n && jsc_value_is_number(n)) length = jsc_value_to_double(n);
        if (n) g_object_unref(n);
    }
    if (fn) g_object_unref(fn);
    return length;
}

std::string lower(std::string s) {
    // Lowercases ASCII letters only; other bytes, UTF-8 ones included, are unchanged.
    for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// GTK and WebKit callbacks

struct GtkShell::Native {
    static void on_activate_body(GtkApplication*, gpointer self) { static_cast<GtkShell*>(self)->activate(); }

    static gboolean on_delete_body(GtkWidget*, GdkEvent*, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        // Without a hook, FALSE lets GTK close the window. With one, the hook may set
        // close_prevented, and TRUE then keeps the window open.
        if (!shell->window_hook_) return FALSE;
        WindowEvent ev{WindowEvent::Kind::CloseRequested};
        shell->window_hook_(*shell->main_window(), ev);
        return ev.close_prevented ? TRUE : FALSE;
    }

    static void on_page_request_body(WebKitURISchemeRequest* request, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        // Only URIs under the page origin followed by "/" are served, so another host on the same
        // scheme gets a 404.
        if (!starts_with(uri ? uri : "", std::string(kPageOrigin) + "/")) {
            GError* e = make_error(404, "unknown host");
            webkit_uri_scheme_request_finish_error(request, e);
            g_error_free(e);
            return;
        }
        const char* path = webkit_uri_scheme_request_get_path(request);
        // A request with no path is looked up as "/".
        const PageAsset* asset = shell->config_.assets.resolve(path ? path : "/");
        if (!asset) {
            GError* e = make_error(404, "no page");
            webkit_uri_scheme_request_finish_error(request, e);
            g_error_free(e);
            return;
        }
        // A page file that fails to decompress is logged and answered with a 500.
        auto bytes = decompress(*asset);
        if (!bytes) {
            log::error(log::kShell, bytes.error().message());
            GError* e = make_error(500, bytes.error().message());
            webkit_uri_scheme_request_finish_error(request, e);
            g_error_free(e);
            return;
        }
        // The policy goes out exactly as configured: no nonce, no hash added.
        finish_with_bytes(request, std::move(*bytes), content_type_for(asset->path),
                          {{"Content-Security-Policy", shell->config_.security.csp},
                           {"Cache-Control", "no-store"},
                           {"X-Content-Type-Options", "nosniff"}});
    }

    static void on_asset_request_body(WebKitURISchemeRequest* request, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        const char* path = webkit_uri_scheme_request_get_path(request);
        // Finding and opening the file touch the disk: both happen off the window's thread.
        auto* job = new AssetJob(request, &shell->assets_, path ? path : "");
        GTask* task = g_task_new(nullptr, nullptr, answer_asset, nullptr);
        g_task_set_task_data(task, job, [](gpointer data) { delete static_cast<AssetJob*>(data); });
        g_task_run_in_thread(task, open_asset);
        g_object_unref(task);
    }

    static gboolean on_message_body(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        // The view's current address decides locality: a call counts as local only while the view
        // shows a page under the page origin.
        const char* current = shell->view_ ? webkit_web_view_get_uri(shell->view_) : nullptr;
        bool local = current && starts_with(current, std::string(kPageOrigin) + "/");
        // Measured before it is copied out: copying and reading a message of tens of megabytes
        // would hold the window for many seconds and take gigabytes.
        std::string text;
        bool too_long = false;
        if (jsc_value_is_string(value)) {
            const double length = engine_string_length(value);
            // The bridge prepends the key, so the limit is kMaxMessageLength plus the key's 32
            // characters. A length that cannot be read counts as too long, and nothing is copied
            // in either case.
            too_long = length < 0 || length > static_cast<double>(kMaxMessageLength + shell->channel_key_.size());
            if (!too_long) {
                char* s = jsc_value_to_string(value);
                text = s ? s : "";
                g_free(s);
            }
        }
        // Only the main frame's script holds the key; a call from any other frame (a granted
        // SVG in an <object>, an <iframe>) is treated as coming from outside the page.
        const bool main_frame = text.starts_with(shell->channel_key_);
        // The key is stripped so that on_message sees only the JSON. Text without the key still
        // goes on, but marked as not local.
        if (main_frame) text.erase(0, shell->channel_key_.size());
        local = local && main_frame;
        // The reply and the context are referenced here. Held releases both when the last copy of
        // the answer lambda is destroyed, whichever thread that happens on.
        webkit_script_message_reply_ref(reply);
        JSCContext* ctx = jsc_value_get_context(value);
        g_object_ref(ctx);
        // Copies of the answer may be called from any thread; the reply itself goes out on the
        // main thread, once.
        struct Held {
            WebKitScriptMessageReply* reply;
            JSCContext* ctx;
            Held(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), ctx(c) {}
            Held(const Held&) = delete;
            Held& operator=(const Held&) = delete;
            ~Held() {
                webkit_script_message_reply_unref(reply);
                g_object_unref(ctx);
            }
        };
        auto held = std::make_shared<Held>(reply, ctx);
        // Each call queues one main-thread task that turns the envelope into a JavaScript string
        // and returns it as the reply's value.
        auto answer = [held](std::string envelope) {
            invoke_on_main([held, envelope = std::move(envelope)] {
                JSCValue* v = jsc_value_new_string(held->ctx, envelope.c_str());
                webkit_script_message_reply_return_value(held->reply, v);
                g_object_unref(v);
            });
        };
        // An oversized message is refused before any parsing, with an empty command name.
        if (too_long)
            Reply(std::string(), std::move(answer)).refuse(message_too_long());
        else
            shell->on_message(std::move(text), std::move(answer), local);
        return TRUE;
    }

    static gboolean on_decide_policy_body(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        // Response decisions are left to WebKit's default handling.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        std::string uri = webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
        // The scheme is the text before the first ':', lowercased; with no ':' the whole URI is
        // taken.
        std::string scheme = lower(uri.substr(0, uri.find(':')));
        bool web_link = scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";

        // A primary click without Meta or Alt on a web, mail or telephone link opens in the
        // system's handler when it targets a new window or Ctrl or Shift is held.
        if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
            webkit_navigation_action_get_mouse_button(action) == 1) {
            guint mods = webkit_navigation_action_get_modifiers(action);
            // MOD1 is the usual Alt modifier.
            bool meta_or_alt = (mods & (GDK_META_MASK | GDK_SUPER_MASK | GDK_MOD1_MASK)) != 0;
            bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
            bool ctrl_or_shift = (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
            // For example, a Ctrl+click on an https link is dropped by the view and handed to the
            // system's default handler. A failure there is only logged.
            if (!meta_or_alt && web_link && (new_window || ctrl_or_shift)) {
                webkit_policy_decision_ignore(decision);
                if (auto st = shell->open(uri); !st) log::warn(log::kShell, st.error().message());
                return TRUE;
            }
        }
        // Any other request for a new window is dropped.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // The view shows the application's own page and granted assets, nothing else.
        if (scheme == kPageScheme || scheme == kAssetScheme || uri == "about:blank") return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static gboolean on_script_dialog_body(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        auto kind = webkit_script_dialog_get_dialog_type(dialog);
        // Prompts and other dialog kinds fall back to WebKit's own handling.
        if (kind != WEBKIT_SCRIPT_DIALOG_ALERT && kind != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
        GtkWidget* box = gtk_message_dialog_new(
            shell->window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
            kind == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
            kind == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
            webkit_script_dialog_get_message(dialog));
        gtk_window_set_title(GTK_WINDOW(box), shell->config_.product_name.c_str());
        // The dialog is referenced so it outlives this handler. The box's response sets the
        // confirm result, closes the dialog, drops that reference and destroys the box. The box is
        // shown without blocking, so this returns at once.
        webkit_script_dialog_ref(dialog);
        g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                             auto* sd = static_cast<WebKitScriptDialog*>(data);
                             if (webkit_script_dialog_get_dialog_type(sd) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
                                 webkit_script_dialog_confirm_set_confirmed(sd, response == GTK_RESPONSE_OK);
                             webkit_script_dialog_close(sd);
                             webkit_script_dialog_unref(sd);
                             gtk_widget_destroy(GTK_WIDGET(d));
                         }),
                         dialog);
        gtk_widget_show(box);
        return TRUE;
    }

    static void on_first_frame_body(WebKitUserContentManager*, JSCValue*, gpointer self) {
        static_cast<GtkShell*>(self)->first_frame_ready();
    }

    static WebKitWebView* on_automation_create_view_body(WebKitAutomationSession*, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        // An automation session gets the one existing view, with its window shown first; no second
        // view is ever made.
        shell->show_main_window();
        return shell->view_;
    }

    static void on_automation_started_body(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, shell->config_.product_name.c_str());
        // Only major, minor and patch are reported; the pre-release and build parts are dropped.
        webkit_application_info_set_version(info, static_cast<guint64>(shell->config_.package.version.major),
                                            static_cast<guint64>(shell->config_.package.version.minor),
                                            static_cast<guint64>(shell->config_.package.version.patch));
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), shell);
    }

    // Every entry from GTK and WebKit goes through the guard; each gives a safe answer when its
    // body throws.
    static void on_activate(GtkApplication* a, gpointer self) {
        guard_callback("activation", [&] { on_activate_body(a, self); });
    }
    static gboolean on_delete(GtkWidget* w, GdkEvent* e, gpointer self) {
        // If the hook throws, TRUE keeps the window open.
        return guard_callback("fermeture de la fenêtre", [&] { return on_delete_body(w, e, self); },
                              [] { return gboolean(TRUE); });
    }
    static void refuse_request(WebKitURISchemeRequest* request) {
        // A throwing request handler still finishes its request, with a 500, so the request is not
        // left pending.
        GError* e = make_error(500, "erreur interne");
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
    }
    static void on_page_request(WebKitURISchemeRequest* request, gpointer self) {
        guard_callback("page", [&] { on_page_request_body(request, self); }, [&] { refuse_request(request); });
    }
    static void on_asset_request(WebKitURISchemeRequest* request, gpointer self) {
        guard_callback("fichier asset", [&] { on_asset_request_body(request, self); }, [&] { refuse_request(request); });
    }
    // A call left unanswered by a throw is refused when the last copy of its reply goes.
    static gboolean on_message(WebKitUserContentManager* m, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
        return guard_callback("message de la page", [&] { return on_message_body(m, value, reply, self); },
                              [] { return gboolean(TRUE); });
    }
    static gboolean on_decide_policy(WebKitWebView* v, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
        // If deciding throws, the navigation is ignored rather than allowed.
        return guard_callback("navigation", [&] { return on_decide_policy_body(v, decision, type, self); },
                              [&] {
                                  webkit_policy_decision_ignore(decision);
                                  return gboolean(TRUE);
                              });
    }
    static gboolean on_script_dialog(WebKitWebView* v, WebKitScriptDialog* dialog, gpointer self) {
        return guard_callback("boîte de la page", [&] { return on_script_dialog_body(v, dialog, self); },
                              [] { return gboolean(FALSE); });
    }
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession* session, gpointer self) {
        return guard_callback("automatisation", [&] { return on_automation_create_view_body(session, self); },
                              [] { return static_cast<WebKitWebView*>(nullptr); });
    }
    static void on_first_frame(WebKitUserContentManager* ucm, JSCValue* value, gpointer self) {
        guard_callback("premier affichage", [&] { on_first_frame_body(ucm, value, self); });
    }
    static void on_automation_started(WebKitWebContext* ctx, WebKitAutomationSession* session, gpointer self) {
        guard_callback("automatisation", [&] { on_automation_started_body(ctx, session, self); });
    }
};

std::string message_too_long() {
    return fmt::format("invalid message: longer than {} characters", kMaxMessageLength);
}

// ---------------------------------------------------------------------------------------------
// Window

Status Window::show() {
    // Each Window method returns "no window" until create_window has run. show first moves the
    // view out of the off-screen window so the drawn page comes along.
    if (!shell_.window_) return AppError::other("no window");
    shell_.attach_view();
    gtk_widget_show(GTK_WIDGET(shell_.window_));
    return {};
}

Status Window::unminimize() {
    if (!shell_.window_) return AppError::other("no window");
    gtk_window_deiconify(shell_.window_);
    return {};
}

Status Window::set_focus() {
    if (!shell_.window_) return AppError::other("no window");
    // gtk_window_present raises the window and gives it focus.
    gtk_window_present(shell_.window_);
    return {};
}

Status Window::hide() {
    if (!shell_.window_) return AppError::other("no window");
    gtk_widget_hide(GTK_WIDGET(shell_.window_));
    return {};
}

bool Window::is_visible() const { return shell_.window_ && gtk_widget_get_visible(GTK_WIDGET(shell_.window_)); }

std::string Window::title() const {
    const char* t = shell_.window_ ? gtk_window_get_title(shell_.window_) : nullptr;
    return t ? t : "";
}

// ---------------------------------------------------------------------------------------------
// Builder

Builder& Builder::plugin(std::unique_ptr<Plugin> p) {
    // Added plugins keep their order; build sets them up and appends them after the core
    // namespaces.
    plugins_.push_back(std::move(p));
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    // A second call replaces the hook. build moves every hook into the shell.
    setup_ = std::move(hook);
    return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
    window_hook_ = std::move(hook);
    return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
    invoke_ = std::move(handler);
    return *this;
}

// Defined with the core namespaces; it gives one plugin per name.
std::unique_ptr<Plugin> make_core_plugin(std::string name);

Result<std::unique_ptr<GtkShell>> Builder::build(ShellConfig config, RunOptions options) {
    std::unique_ptr<GtkShell> shell(new GtkShell());
    shell->launched_us_ = g_get_monotonic_time();
    shell->config_ = std::move(config);
    shell->options_ = options;
    shell->setup_ = std::move(setup_);
    shell->window_hook_ = std::move(window_hook_);
    shell->invoke_ = std::move(invoke_);
    // The general pool has at least 4 threads. The command queue has exactly one, so application
    // commands run one at a time in arrival order.
    unsigned hw = std::thread::hardware_concurrency();
    shell->pool_ = std::make_unique<TaskPool>(hw < 4 ? 4 : hw);
    shell->commands_ = std::make_unique<TaskPool>(1);
    shell->window_handle_ = std::make_unique<Window>(*shell);
    // One instance per session: a second launch finds the first here, before any plugin opens
    // anything (the log file above all), and only hands over to it.
    shell->app_ = gtk_application_new(shell->config_.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(shell->app_, "activate", G_CALLBACK(GtkShell::Native::on_activate), shell.get());
    // The session's end (SIGTERM) and Ctrl+C end the program like "Quitter" does.
    for (int sig : {SIGTERM, SIGINT})
        g_unix_signal_add(sig, +[](gpointer app) -> gboolean {
            g_application_quit(G_APPLICATION(app));
            return G_SOURCE_CONTINUE;
        }, shell->app_);
    GError* err = nullptr;
    if (!g_application_register(G_APPLICATION(shell->app_), nullptr, &err)) {
        std::string text = err ? err->message : "enregistrement de l'application impossible";
        g_clear_error(&err);
        return AppError::other(text);
    }
    // Another instance already owns the identifier. The shell comes back with remote_ set and no
    // plugin set up, and its run only hands activation over to that instance.
    if (g_application_get_is_remote(G_APPLICATION(shell->app_))) {
        shell->remote_ = true;
        return shell;
    }
    // The shell's own namespaces first, then the registered plugins in their order.
    for (const char* core : {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"})
        shell->plugins_.push_back(make_core_plugin(core));
    for (auto& p : plugins_) {
        // Each added plugin's init runs with the shell before it joins the list.
        HV_TRY(p->init(*shell));
        shell->plugins_.push_back(std::move(p));
    }
    return shell;
}

// ---------------------------------------------------------------------------------------------
// GtkShell

GtkShell::~GtkShell() {
    if (app_) g_object_unref(app_);
}

Status GtkShell::register_plugin(std::unique_ptr<Plugin> plugin) {
    // A name already present is refused before the new plugin's init runs.
    if (has_plugin(plugin->name())) return AppError::other(fmt::format("plugin {} already registered", plugin->name()));
    HV_TRY(plugin->init(*this));
    plugins_.push_back(std::move(plugin));
    return {};
}

bool GtkShell::has_plugin(std::string_view name) const {
    for (auto& p : plugins_)
        if (p->name() == name) return true;
    return false;
}

// This is null until create_window has made the GTK window.
Window* GtkShell::main_window() { return window_ ? window_handle_.get() : nullptr; }

int GtkShell::run() {
    // The process's own arguments are not passed to GTK; only a fixed program name is.
    char* argv[] = {const_cast<char*>("homvale-desktop"), nullptr};
    int status = g_application_run(G_APPLICATION(app_), 1, argv);
    // A non-zero status from the loop wins. Otherwise the code set by exit() or by a failed
    // activation is returned.
    if (status != 0) return status;
    return exit_code_.load();
}

void GtkShell::activate() {
    if (activated_) {
        // A second launch of the program lands here: it shows the running window.
        show_main_window();
        return;
    }
    activated_ = true;
    // The hold keeps the application running with no visible window. Only g_application_quit ends
    // it, through exit(), a signal or a failed start.
    g_application_hold(G_APPLICATION(app_));  // lives on with its window hidden
    // If the window cannot be made, the message goes to stderr, the exit code is 1 and the loop
    // quits. No setup hook runs.
    if (auto st = create_window(); !st) {
        std::fprintf(stderr, "erreur au lancement de Homvale: %s\n", st.error().message().c_str());
        exit_code_ = 1;
        g_application_quit(G_APPLICATION(app_));
        return;
    }
    if (setup_) {
        Status st;
        // The setup hook runs after the window exists. A throw is turned into an error, and any
        // failure logs it and quits with code 1.
        try {
            st = setup_(*this);
        } catch (const std::exception& e) {
            st = AppError::other(e.what());
        }
        if (!st) {
            std::string text = fmt::format("Failed to setup app: {}", st.error().message());
            log::error(log::kShell, text);
            std::fprintf(stderr, "%s\n", text.c_str());
            exit_code_ = 1;
            g_application_quit(G_APPLICATION(app_));
        }
    }
}

Status GtkShell::create_window() {
    if (config_.windows.empty()) return AppError::other("la configuration ne déclare aucune fenêtre");
    // Only the first declared window is created.
    const WindowConfig& wc = config_.windows.front();

    // An ephemeral context keeps no website data on disk between runs.
    WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    std::string page_scheme(kPageScheme), asset_scheme(kAssetScheme);
    webkit_web_context_register_uri_scheme(ctx, page_scheme.c_str(), Native::on_page_request, this, nullptr);
    // Both schemes are marked secure and allowed for CORS, so the page and its assets can fetch
    // from each other.
    webkit_security_manager_register_uri_scheme_as_secure(sm, page_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, page_scheme.c_str());
    if (config_.security.asset_protocol_enabled) {
        webkit_web_context_register_uri_scheme(ctx, asset_scheme.c_str(), Native::on_asset_request, this, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(sm, asset_scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, asset_scheme.c_str());
    }
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(ctx, TRUE);
        g_signal_connect(ctx, "automation-started", G_CALLBACK(Native::on_automation_started), this);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    std::string channel(kChannelName);
    // The key is new each time a window is created, so no earlier key is valid.
    channel_key_ = new_channel_key();
    // The message handler exists in every frame; the key that makes a call count as the page's
    // is given to the top frame of the page's own origin only. The window holds the handler: a
    // wrapper nothing holds is collected, and the next lookup would give one without the key.
    std::string bridge = fmt::format(
        "(() => {{ const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.{0};"
        " if (!h) return; const post = h.postMessage.bind(h); const key = {1};"
        " Object.defineProperty(h, 'postMessage', {{value: m => post(key + String(m))}});"
        " Object.defineProperty(window, Symbol(), {{value: h}}); }})();",
        channel, nlohmann::json(channel_key_).dump());
    // Both scripts go only into the top frame, and only on addresses under the page origin. A top
    // frame that navigates elsewhere gets neither the key nor the first-frame signal.
    const std::string page_pattern = std::string(kPageOrigin) + "/*";
    const char* allow[] = {page_pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    g_signal_connect(ucm, ("script-message-with-reply-received::" + channel).c_str(), G_CALLBACK(Native::on_message),
                     this);
    // If the reply-capable handler cannot be registered, create_window fails and activate ends the
    // program with code 1.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, channel.c_str(), nullptr))
        return AppError::other("canal de commandes non enregistré");
    // The page's first frame is drawn at the frame after the one its first render went into.
    // The view draws in an off-screen window meanwhile: the engine draws nothing for a view that
    // nobody sees, and would start only when the window maps, showing it empty until then.
    const std::string frame_name(kFirstFrameName);
    // Two nested animation frames put the message after the frame that drew the first render. The
    // sent flag lets only one message through.
    std::string first_frame = fmt::format(
        "(() => {{ const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.{0};"
        " if (!h) return; let sent = false;"
        " const send = () => requestAnimationFrame(() => requestAnimationFrame(() => {{"
        " if (!sent) {{ sent = true; h.postMessage(''); }} }}));"
        " if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', send, {{once: true}});"
        " else send(); }})();",
        frame_name);
    WebKitUserScript* frame_script =
        webkit_user_script_new(first_frame.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, frame_script);
    webkit_user_script_unref(frame_script);
    g_signal_connect(ucm, ("script-message-received::" + frame_name).c_str(), G_CALLBACK(Native::on_first_frame),
                     this);
    // The first-frame handler takes no reply, and its message body is ignored.
    webkit_user_content_manager_register_script_message_handler(ucm, frame_name.c_str());

    WebKitSettings* settings = webkit_settings_new();
    // Developer tools are off unless the window configuration turns them on.
    webkit_settings_set_enable_developer_extras(settings, wc.devtools.value_or(false));
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // Drawn without the compositor: the page has no layer it needs one for (its glass is painted
    // with it), and a compositor draws the whole window again for each frame of a changing line —
    // most of a core while passes run, where repainting only that line costs a few percent.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // The view holds the context, the content manager and the settings, so the local references
    // are dropped right after.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                         "settings", settings, "is-controlled-by-automation",
                                         options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(ucm);
    g_object_unref(ctx);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(Native::on_decide_policy), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(Native::on_script_dialog), this);
    // The page's colour behind the page and around it, until its first frame is drawn.
    GdkRGBA page_bg{};
    gdk_rgba_parse(&page_bg, std::string(kPageBackground).c_str());
    webkit_web_view_set_background_color(view_, &page_bg);

    GtkWidget* win = gtk_application_window_new(app_);
    window_ = GTK_WINDOW(win);
    gtk_window_set_title(window_, wc.title.c_str());
    gtk_window_set_default_size(window_, wc.width, wc.height);
    // Size hints are set only when a minimum is configured; a missing one becomes 0.
    if (wc.min_width || wc.min_height) {
        GdkGeometry geom{};
        geom.min_width = wc.min_width.value_or(0);
        geom.min_height = wc.min_height.value_or(0);
        gtk_window_set_geometry_hints(window_, nullptr, &geom, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(window_, wc.resizable);
    gtk_window_set_decorated(window_, wc.decorations);
    gtk_window_set_deletable(window_, wc.closable);
    if (wc.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    if (config_.default_window_icon) {
        const auto& icon = *config_.default_window_icon;
        // The pixbuf wraps the embedded pixels without copying them and has no destroy function.
        // The row stride of width × 4 matches IconImage. It becomes both this window's icon and
        // the default icon.
        GdkPixbuf* pix = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                  icon.width * 4, nullptr, nullptr);
        gtk_window_set_icon(window_, pix);
        gtk_window_set_default_icon(pix);
        g_object_unref(pix);
    }
    g_signal_connect(win, "delete-event", G_CALLBACK(Native::on_delete), this);
    GtkCssProvider* css = gtk_css_provider_new();
    // The window's own background gets the page's colour too, so any area the view does not cover
    // matches it.
    const std::string rule = fmt::format("window {{ background-color: {}; }}", kPageBackground);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_widget_show(GTK_WIDGET(view_));
    // The window is realised now so that attach_view can later move the already realised view into
    // it.
    gtk_widget_realize(win);
    if (wc.visible) {
        // Mapped, at the window's size, but on no screen: the page lays out and draws there.
        offscreen_ = GTK_WINDOW(gtk_offscreen_window_new());
        gtk_window_set_default_size(offscreen_, wc.width, wc.height);
        gtk_container_add(GTK_CONTAINER(offscreen_), GTK_WIDGET(view_));
        gtk_widget_show(GTK_WIDGET(offscreen_));
    } else {
        gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view_));
        gtk_widget_realize(GTK_WIDGET(view_));
    }

    // The page's processes start and the page loads and draws while the window is still
    // hidden; the window shows once the page's first frame is drawn, or when the wait is over.
    std::string url = std::string(kPageOrigin) + "/" + wc.url;
    // The address is the page origin, a "/" and the configured file, e.g. the origin followed by
    // "/index.html".
    webkit_web_view_load_uri(view_, url.c_str());
    // A hidden window has no first-show wait and appears only through show_main_window.
    if (!wc.visible) return {};
    first_show_pending_ = true;
    // The wait counts from build, not from here. If 500 ms have already passed, the timer gets the
    // wait less 500 ms, and past the wait it gets 0.
    const long long waited_ms = (g_get_monotonic_time() - launched_us_) / 1000;
    const guint left_ms = waited_ms >= kFirstFrameWaitMs ? 0 : static_cast<guint>(kFirstFrameWaitMs - waited_ms);
    first_frame_timer_ = g_timeout_add(left_ms, +[](gpointer self) -> gboolean {
        auto* shell = static_cast<GtkShell*>(self);
        // The id is cleared before first_frame_ready runs. Returning G_SOURCE_REMOVE removes this
        // source, so first_frame_ready must not remove it again.
        shell->first_frame_timer_ = 0;
        guard_callback("premier affichage", [&] { shell->first_frame_ready(); });
        return G_SOURCE_REMOVE;
    }, this);
    return {};
}

void GtkShell::attach_view() {
    // Nothing happens without an off-screen window (a hidden window, or the view already moved),
    // so repeated calls are harmless.
    if (!offscreen_ || !window_ || !view_) return;
    // Moved while realised (both windows are), so the view keeps the frame it has drawn; taken
    // out and put back, it would be realised again and draw its page anew from nothing.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_widget_reparent(GTK_WIDGET(view_), GTK_WIDGET(window_));
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_widget_destroy(GTK_WIDGET(offscreen_));
    offscreen_ = nullptr;
}

void GtkShell::first_frame_ready() {
    // Whichever comes first, the page's signal or the timer, shows the window. The other, or a
    // later show_main_window, finds the flag cleared.
    if (!first_show_pending_ || !window_) return;
    first_show_pending_ = false;
    if (first_frame_timer_) g_source_remove(first_frame_timer_);
    first_frame_timer_ = 0;
    attach_view();
    gtk_widget_show(GTK_WIDGET(window_));
    // The window takes focus only when its configuration asks for it.
    if (config_.windows.front().focus) gtk_window_present(window_);
}

void GtkShell::on_message(std::string text, std::function<void(std::string)> answer, bool local) {
    // Before any tree of it exists: one nested without bound would overflow the stack when copied.
    if (!json_text_within_depth(text)) {
        Reply(std::string(), std::move(answer)).refuse(message_too_deep());
        return;
    }
    // Parsing does not throw. Invalid JSON gives a discarded value, which is not an object and is
    // refused below with an empty name.
    nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
    std::string name;
    if (msg.is_object() && msg.contains("cmd") && msg["cmd"].is_string()) name = msg["cmd"].get<std::string>();
    // Any refusal after this point names the command.
    Reply reply(name, std::move(answer));
    if (name.empty()) {
        reply.refuse("invalid message: expected {\"cmd\": string, \"args\": object}");
        return;
    }
    // Absent or null args become {}, and any other non-object is refused.
    nlohmann::json args = msg.contains("args") ? msg["args"] : nlohmann::json::object();
    if (args.is_null()) args = nlohmann::json::object();
    if (!args.is_object()) {
        reply.refuse(fmt::format("invalid args for command {}: expected an object", name));
        return;
    }
    CallOrigin origin;
    origin.local = local;
    origin.url = view_ && webkit_web_view_get_uri(view_) ? webkit_web_view_get_uri(view_) : "";
    // The permission table decides, from the command name and the origin, whether the call is
    // refused, goes to the application or goes to a plugin.
    Route route = route_call(config_.permissions, name, origin);
    switch (route.kind) {
        case Route::Kind::Refused:
            reply.refuse(route.refusal);
            return;
        case Route::Kind::App:
            // The application's commands run off the window's thread, one at a time; spawned
            // ones leave this thread at once for the pool.
            commands_->post([this, name, args = std::move(args), reply]() mutable {
                Invoke call{*this, name, std::move(args), reply};
                bool handled = false;
                try {
                    handled = invoke_ && invoke_(call);
                } catch (const std::exception& e) {
                    log::error(log::kCommands, e.what());
                    reply.refuse(e.what());
                    return;
                }
                if (!handled && !reply.answered()) reply.refuse(command_not_found(name));
            });
            return;
        case Route::Kind::Plugin:
            // Plugin calls run right here on the window's thread, so a plugin's handle holds up
            // the window until it returns.
            call_plugin(route, std::move(args), reply);
            return;
    }
}

void GtkShell::call_plugin(const Route& route, nlohmann::json args, Reply reply) {
    Plugin* plugin = nullptr;
    for (auto& p : plugins_)
        if (p->name() == route.plugin) plugin = p.get();
    if (!plugin) {
        reply.refuse(plugin_not_found(route.plugin));
        return;
    }
    PluginCall call{route.command, std::move(args), reply, route.grants, nullptr};
    // plugin_scope stays null when the table holds no scope for this plugin.
    if (auto s = config_.permissions.plugin_scopes.find(route.plugin); s != config_.permissions.plugin_scopes.end())
        call.plugin_scope = &s->second;
    bool handled = false;
    try {
        handled = plugin->handle(*this, call);
    } catch (const std::exception& e) {
        log::error(log::kShell, e.what());
        reply.refuse(e.what());
        return;
    }
    // A plugin command that is neither handled nor answered is reported under its
    // "plugin:<name>|<command>" key.
    if (!handled && !reply.answered()) reply.refuse(command_not_found(fmt::format("plugin:{}|{}", route.plugin, route.command)));
}

int GtkShell::add_listener(std::string event, long long handler) {
    // Ids start from next_listener_ and only increase.
    int id = next_listener_++;
    listeners_.emplace(id, Listener{std::move(event), handler});
    return id;
}

void GtkShell::remove_listener(const std::string& event, int id) {
    auto it = listeners_.find(id);
    // An id registered under a different event is left in place.
    if (it != listeners_.end() && it->second.event == event) listeners_.erase(it);
}

void GtkShell::emit(std::string_view event, std::string payload_json) {
    // The payload is checked as JSON before it is spliced into a script; invalid text is logged
    // and dropped.
    if (!nlohmann::json::accept(payload_json)) {
        log::error(log::kShell, fmt::format("événement {} ignoré : charge JSON invalide", event));
        return;
    }
    run_on_main([this, event = std::string(event), payload = std::move(payload_json)] {
        if (!view_) return;
        std::string name = nlohmann::json(event).dump();
        // The listener table is read on the main thread, where core event calls also change it.
        for (auto& [id, l] : listeners_) {
            if (l.event != event) continue;
            // Both parts are JSON texts, which are JavaScript literals.
            std::string script = fmt::format(
                "window.__homvaleShellEvent&&window.__homvaleShellEvent({},{{\"event\":{},\"id\":{},\"payload\":{}}})",
                l.handler, name, id, payload);
            webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        }
    });
}

void GtkShell::channel_send(long long channel, std::string message_json) {
    // Unlike emit, invalid JSON here is dropped without a log entry.
    if (!nlohmann::json::accept(message_json)) return;
    run_on_main([this, channel, message = std::move(message_json)] {
        if (!view_) return;
        // The channel id is a number and the message a JSON text: both are JavaScript literals.
        std::string script = fmt::format(
            "window.__homvaleShellChannel&&window.__homvaleShellChannel({},{})", channel, message);
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    });
}

void GtkShell::spawn(std::function<void()> task) { pool_->post(std::move(task)); }

void GtkShell::spawn_blocking(std::function<void()> job) {
    // Each blocking job gets its own detached thread. A throw is logged by the guard and does not
    // reach the runtime.
    std::thread([job = std::move(job)] { guard_callback("tâche bloquante", [&] { job(); }); }).detach();
}

void GtkShell::run_on_main(std::function<void()> fn) { invoke_on_main(std::move(fn)); }

Status GtkShell::notify(const Notification& notification) { return send_notification(notification); }

Status GtkShell::open(const std::string& path_or_url) { return plugins::open_with_default(path_or_url); }

void GtkShell::exit(int code) {
    // The code is stored before the quit is queued, and run returns it once the loop ends.
    exit_code_ = code;
    run_on_main([this] {
        if (app_) g_application_quit(G_APPLICATION(app_));
    });
}

void GtkShell::show_main_window() {
    Window* w = main_window();
    if (!w) return;
    // Asked for before the page's first frame: shown at once, the wait is over.
    first_show_pending_ = false;
    if (first_frame_timer_) g_source_remove(first_frame_timer_);
    first_frame_timer_ = 0;
    (void)w->show();
    (void)w->unminimize();
    (void)w->set_focus();
}

std::optional<std::string> plugin_string_arg(const PluginCall& call, std::string_view key, bool required) {
    auto it = call.args.find(key);
    // An absent or null key is refused only when required. A non-string is always refused. Both
    // return none, so the caller must not reply again.
    if (it == call.args.end() || it->is_null()) {
        if (required)
            call.reply.refuse(fmt::format("command {} missing required key {}", call.command, key));
        return std::nullopt;
    }
    if (!it->is_string()) {
        call.reply.refuse(fmt::format("invalid args `{}` for command `{}`: expected a string", key, call.command));
        return std::nullopt;
    }
    return it->get<std::string>();
}

}  // namespace homvale::shell
