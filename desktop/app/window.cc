#include "desktop/app/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/self_protection.h"

namespace tarnwick_app {
namespace {

constexpr int kWidth = 1040;
constexpr int kHeight = 720;
constexpr int kMinWidth = 360;
constexpr int kMinHeight = 520;
constexpr const char* kFreezeObjectPrototype = "Object.freeze(Object.prototype);";

// The window operations the page may call, on the GTK thread.
class GtkWindowControl : public WindowControl {
 public:
  explicit GtkWindowControl(GtkWindow* window) : window_(window) {}
  void show() override { gtk_widget_show(GTK_WIDGET(window_)); }
  void focus() override { gtk_window_present(window_); }
  void set_fullscreen(bool on) override {
    on ? gtk_window_fullscreen(window_) : gtk_window_unfullscreen(window_);
  }
  void set_always_on_top(bool on) override { gtk_window_set_keep_above(window_, on); }

 private:
  GtkWindow* window_;
};

// Everything the window's callbacks reach; lives until the process ends.
struct Shell {
  std::span<const EmbeddedAsset> assets;
  std::unique_ptr<GtkWindowControl> window_control;
  std::unique_ptr<CommandDispatcher> dispatcher;
};

bool is_app_uri(const char* uri) {
  return uri && std::string_view(uri).starts_with("tarnwick://app/");
}

void fail_request(WebKitURISchemeRequest* request, gint code, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finish_request(WebKitURISchemeRequest* request, std::string body,
                    std::string_view content_type) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer s) { delete static_cast<std::string*>(s); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  std::string type(content_type);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                   type.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Serves the embedded files under tarnwick://app/.
void serve_asset(Shell* shell, WebKitURISchemeRequest* request) {
  const EmbeddedAsset* asset = nullptr;
  if (is_app_uri(webkit_uri_scheme_request_get_uri(request))) {
    asset = find_asset(shell->assets, webkit_uri_scheme_request_get_path(request));
  }
  auto bytes = asset ? decompress_asset(*asset) : tl::unexpected(std::string("no such file"));
  if (!bytes) {
    fail_request(request, G_IO_ERROR_NOT_FOUND, bytes.error().c_str());
    return;
  }
  finish_request(request, std::move(*bytes), content_type_of(asset->path));
}

// Answers one command through its request, on the GTK thread.
struct PendingAnswer {
  WebKitURISchemeRequest* request;
  std::string text;
};

gboolean deliver_answer(gpointer data) {
  std::unique_ptr<PendingAnswer> pending(static_cast<PendingAnswer*>(data));
  finish_request(pending->request, std::move(pending->text), "application/json");
  g_object_unref(pending->request);
  return G_SOURCE_REMOVE;
}

std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) {
    return body;
  }
  char chunk[4096];
  gsize read = 0;
  while (g_input_stream_read_all(stream, chunk, sizeof chunk, &read, nullptr, nullptr) &&
         read > 0) {
    body.append(chunk, read);
  }
  g_object_unref(stream);
  return body;
}

// Runs the command the page posted and answers with the dispatcher's JSON
// text once it is ready. Only the app's own scripts can post here: the view
// never leaves the app's origin and the page's policy runs no other script.
void answer_command(Shell* shell, WebKitURISchemeRequest* request) {
  g_object_ref(request);
  shell->dispatcher->handle_message(read_body(request), [request](std::string text) {
    // Answers may come from worker threads; requests are finished on the GTK thread.
    g_main_context_invoke(nullptr, deliver_answer, new PendingAnswer{request, std::move(text)});
  });
}

bool is_command(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  return is_app_uri(webkit_uri_scheme_request_get_uri(request)) &&
         std::string_view(webkit_uri_scheme_request_get_path(request)) == kCommandPath && method &&
         std::string_view(method) == "POST";
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  is_command(request) ? answer_command(shell, request) : serve_asset(shell, request);
}

// Keeps the window on the app's own page: no navigation elsewhere, no
// reload, no new windows.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!is_app_uri(uri) ||
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* item = items; item; item = item->next) {
    auto* menu_item = static_cast<WebKitContextMenuItem*>(item->data);
    if (webkit_context_menu_item_get_stock_action(menu_item) == WEBKIT_CONTEXT_MENU_ACTION_RELOAD) {
      webkit_context_menu_remove(menu, menu_item);
    }
  }
  g_list_free(items);
  return FALSE;
}

// A close only hides the window; the app keeps running.
gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;
}

void set_icon(GtkWindow* window, std::span<const EmbeddedAsset> assets) {
  const EmbeddedAsset* logo = find_asset(assets, "/logo.png");
  auto bytes = logo ? decompress_asset(*logo) : tl::unexpected(std::string());
  if (!bytes) {
    return;
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    gtk_window_set_icon(window, gdk_pixbuf_loader_get_pixbuf(loader));
  }
  g_object_unref(loader);
}

// GTK's settings object with its own getter, and that getter.
using PropertyGetter = void (*)(GObject*, guint, GValue*, GParamSpec*);
PropertyGetter gtk_settings_getter = nullptr;

// GTK loads the modules its "gtk-modules" setting names, which the user's
// settings.ini and any X client that holds the XSETTINGS selection can set,
// whenever it reads the setting; the app reads it as empty.
void get_settings_property(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  if (std::string_view(spec->name) == "gtk-modules") {
    g_value_set_string(value, nullptr);
    return;
  }
  gtk_settings_getter(object, id, value, spec);
}

// Loads no module that the desktop's settings name. GTK reads its module
// setting through the settings object's getter (when it makes the object and
// whenever the setting changes), and once more straight from the display's
// own settings when a display opens, in a handler it connects while it reads
// its arguments: the only one of that signal by then, blocked for good.
// Called between reading the arguments and opening the display.
void load_no_named_modules() {
  // Kept for the life of the process, like the settings object.
  auto* settings_class = static_cast<GObjectClass*>(g_type_class_ref(GTK_TYPE_SETTINGS));
  gtk_settings_getter = settings_class->get_property;
  settings_class->get_property = get_settings_property;
  GdkDisplayManager* displays = gdk_display_manager_get();
  const guint opened = g_signal_lookup("display-opened", GDK_TYPE_DISPLAY_MANAGER);
  constexpr auto kUnblockedHandlers =
      static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED);
  while (const gulong handler = g_signal_handler_find(displays, kUnblockedHandlers, opened, 0,
                                                      nullptr, nullptr, nullptr)) {
    g_signal_handler_block(displays, handler);
  }
}

// Opens the display without handing GTK the app's arguments, whose
// "--gtk-module" would load a module too.
bool open_display(char* program) {
  char* arguments[] = {program, nullptr};
  int count = 1;
  char** listed = arguments;
  if (!gtk_parse_args(&count, &listed)) {
    return false;
  }
  load_no_named_modules();
  return gtk_init_check(&count, &listed);
}

// Read by WebKit's web process from its environment, which it inherits; set
// first thing, before any other thread runs.
void set_webkit_environment(const WindowMemory& memory) {
  if (memory.no_jit) {
    g_setenv("JSC_useJIT", "0", TRUE);
    g_setenv("JSC_numberOfGCMarkers", "1", TRUE);
  }
  if (memory.no_dmabuf) {
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
  }
  // GTK's own inspector, which can change any setting of the view (its
  // web inspector's too), opens by a key only when the user's stored
  // settings say so: the app reads only the settings' defaults.
  g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
}

// A web context whose web process counts itself under memory pressure at
// every poll: the limit lies below what any page needs, so every
// kReleaseSeconds WebKit collects the script's garbage, drops its caches and
// hands freed memory back to the system. The kill threshold stays off.
WebKitWebContext* releasing_web_context() {
  constexpr guint kLimitMegabytes = 1;
  constexpr gdouble kReleaseSeconds = 10;
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kLimitMegabytes);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
  webkit_memory_pressure_settings_set_poll_interval(pressure, kReleaseSeconds);
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  return context;
}

WebKitWebView* build_web_view(Shell* shell, const WindowMemory& memory) {
  // Kept for the life of the process, like the window.
  WebKitWebContext* context =
      memory.release_unused ? releasing_web_context() : webkit_web_context_get_default();
  // One local page and no browsing: the smallest caches serve it.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kAppScheme, on_app_request, shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* freeze =
      webkit_user_script_new(kFreezeObjectPrototype, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, freeze);
  webkit_user_script_unref(freeze);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                   "default-content-security-policy", kContentSecurityPolicy, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // No web inspector: one in the window would run any script in the page.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  return view;
}

}  // namespace

bool wants_background(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--background") == 0) {
      return true;
    }
  }
  return false;
}

tl::expected<int, std::string> run_app(char* program, AppOptions options) {
  set_webkit_environment(options.memory);
  if (!open_display(program)) {
    return tl::unexpected(std::string("cannot open the display"));
  }
  if (!find_asset(options.assets, "/index.html")) {
    return tl::unexpected(std::string("the page is missing from the program"));
  }
  // Kept for the life of the process, like the window.
  auto* shell = new Shell{options.assets, nullptr, nullptr};
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, "Tarnwick");
  gtk_window_set_default_size(window, kWidth, kHeight);
  GdkGeometry minimum{};
  minimum.min_width = kMinWidth;
  minimum.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  set_icon(window, options.assets);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);

  shell->window_control = std::make_unique<GtkWindowControl>(window);
  options.services.window = shell->window_control.get();
  shell->dispatcher = std::make_unique<CommandDispatcher>(std::move(options.services));

  WebKitWebView* view = build_web_view(shell, options.memory);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, kAppPageUri);
  if (!options.background) {
    gtk_widget_show(GTK_WIDGET(window));
  }
  gtk_main();
  return 0;
}

int app_main(int argc, char** argv, AppOptions options) {
  // The agent serves only an app that runs its own code; a process of the
  // same user must not be able to attach to it and write into it.
  if (!tarnwick_platform::forbid_debugging_by_own_user()) {
    std::fprintf(stderr, "could not keep debuggers out of the app\n");
  }
  options.background = wants_background(argc, argv);
  auto exit_code = run_app(argv[0], std::move(options));
  if (!exit_code) {
    std::fprintf(stderr, "error starting the app: %s\n", exit_code.error().c_str());
    return 1;
  }
  return *exit_code;
}

}  // namespace tarnwick_app
