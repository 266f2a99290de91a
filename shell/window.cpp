// The shell's windows: a GtkWindow holding one WebKitWebView, the page served from memory on the
// "dira" scheme, the command bridge on the "ipc" scheme, and the window's events to the hook.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <span>

#include "platform/http/status.hpp"
#include "shell/core.hpp"
#include "shell/image.hpp"
#include "shell/scheme_response.hpp"

namespace dira::shell {

// Wraps one GtkWindow and its web view. Methods that act on the window go through on_main, while
// GTK's signals arrive in the static handlers, which update the stored state and pass events to
// the core's hook. Those handlers hold a raw pointer to the object, so it must live as long as the
// GtkWindow: the core's window list owns it from before create until on_destroy takes it out.
// Instances must be held by a shared_ptr, or the jobs on_main posts would find no object to act
// on.
class WindowImpl final : public Window, public std::enable_shared_from_this<WindowImpl> {
 public:
  WindowImpl(std::weak_ptr<App::Core> core, WindowConfig config)
      : core_(std::move(core)), config_(std::move(config)) {}

  [[nodiscard]] const std::string& label() const override { return config_.label; }
  // A window carries one web view, under the window's own label.
  [[nodiscard]] const std::string& webview_label() const override { return config_.label; }

  std::expected<void, std::string> show() override {
    return on_main([](WindowImpl& w) {
      gtk_widget_show(w.window_);
      w.visible_ = true;
    });
  }
  std::expected<void, std::string> hide() override {
    return on_main([](WindowImpl& w) {
      gtk_widget_hide(w.window_);
      w.visible_ = false;
    });
  }
  std::expected<void, std::string> unminimize() override {
    return on_main([](WindowImpl& w) { gtk_window_deiconify(GTK_WINDOW(w.window_)); });
  }
  std::expected<void, std::string> set_focus() override {
    return on_main([](WindowImpl& w) {
      // Presenting a hidden window would also show it, so a focus request for one does nothing and
      // still counts as a success.
      if (!gtk_widget_get_visible(w.window_)) return;
      // Without a user event behind the request (a second launch, a tray item), a window manager
      // that prevents focus stealing refuses a request stamped with "now"; the X server's
      // current time is what it accepts.
      guint32 time = GDK_CURRENT_TIME;
      GdkWindow* gdk = gtk_widget_get_window(w.window_);
      // Only an X11 window has a server time to ask for; on another backend, such as Wayland, the
      // request keeps GDK_CURRENT_TIME.
      if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
      gtk_window_present_with_time(GTK_WINDOW(w.window_), time);
    });
  }
  // Answers from the flag without going through the main loop, so after a show() from another
  // thread it can stay false until the posted job has run.
  [[nodiscard]] bool is_visible() const override { return visible_; }

  void create(WebKitWebContext* context);
  WebKitWebView* webview() const { return webview_; }

 private:
  // Runs op on the main thread, where GTK must be used. Called there, it runs op at once and
  // reports a window that is gone. From another thread it only queues op, so success means
  // "posted": if the window is destroyed before the job runs, the job skips op and nobody is told.
  template <class F>
  std::expected<void, std::string> on_main(F op) {
    if (on_main_thread()) {
      if (window_ == nullptr) return std::unexpected(std::string("the window is gone"));
      op(*this);
      return {};
    }
    // Weak, so that a queued job does not keep a closed window's object alive.
    std::weak_ptr<WindowImpl> weak = weak_from_this();
    auto job = [weak, op] {
      auto self = weak.lock();
      if (self && self->window_ != nullptr) op(*self);
    };
    if (!post_to_main(std::move(job))) {
      return std::unexpected(std::string("the event loop has ended"));
    }
    return {};
  }

  // Calls the hook synchronously, inside the GTK signal that caused the event. The default prevent
  // does nothing, so the hook can call it for every kind of event; only on_delete passes one that
  // has an effect. Without a core or a hook the event is dropped.
  void send(
      WindowEvent::Kind kind, std::function<void()> prevent = [] {}) {
    auto core = core_.lock();
    if (!core || !core->on_window_event) return;
    App app(core);
    core->on_window_event(app, *this, WindowEvent{kind, std::move(prevent)});
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data);
  static void on_visibility(GtkWidget* widget, gpointer data);
  static void on_realize(GtkWidget* widget, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);

  // Weak because the core owns its windows through its list; a strong pointer here would be a
  // cycle that keeps both alive.
  std::weak_ptr<App::Core> core_;
  WindowConfig config_;
  // Both widget pointers are null before create and again after on_destroy, and on_main reads a
  // null window_ as "gone".
  GtkWidget* window_ = nullptr;
  WebKitWebView* webview_ = nullptr;
  // Atomic because is_visible may read it on another thread while the main thread writes it.
  std::atomic<bool> visible_ = false;
  // The geometry from the last configure-event, kept so that on_configure can tell a move from a
  // resize.
  int x_ = 0;
  int y_ = 0;
  int width_ = 0;
  int height_ = 0;
};

namespace {

constexpr std::string_view kPageScheme = "dira";
constexpr std::string_view kIpcScheme = "ipc";

// The user data is the heap-allocated weak pointer registered in web_context. A missing core or
// asset provider is answered with a plain-text 500, so the request is finished on either path.
void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto core = static_cast<std::weak_ptr<App::Core>*>(data)->lock();
  AssetResponse answer;
  if (core && core->context.assets) {
    answer = serve_asset(*core->context.assets, webkit_uri_scheme_request_get_uri(request),
                         kPageOrigin, core->context.config.content_security_policy);
  } else {
    answer.status = 500;
    answer.content_type = "text/plain";
    const std::string_view text = "no page to serve";
    answer.body.assign(text.begin(), text.end());
  }

  detail::finish_scheme_request(request, answer.status, std::as_bytes(std::span(answer.body)),
                                answer.content_type.c_str(), answer.headers);
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto core = static_cast<std::weak_ptr<App::Core>*>(data)->lock();
  // The request must be finished even when the core is gone, or the page's call would stay
  // pending.
  if (!core) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the program is ending");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  detail::handle_ipc_request(core, request);
}

// WebKit calls this when it lets go of a scheme's registration; it frees the weak pointer that
// web_context allocated for it.
void drop_weak_core(gpointer data) {
  delete static_cast<std::weak_ptr<App::Core>*>(data);
}

// Makes the web context on the first call and keeps it in the core, so all windows share one
// context and each scheme is registered once. Must run on the main thread, as nothing here locks
// the stored pointer.
WebKitWebContext* web_context(const std::shared_ptr<App::Core>& core) {
  if (core->web_context != nullptr) return static_cast<WebKitWebContext*>(core->web_context);
  WebKitWebContext* context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (auto scheme : {kPageScheme, kIpcScheme}) {
    const std::string name(scheme);
    // Secure, so that the page is a secure context and may call the bridge without mixed-content
    // blocking; CORS-enabled, so that module scripts load from the page scheme and the page may
    // call the bridge's scheme, which is another origin.
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  // The handlers get weak pointers so that the context, which the core holds, does not in turn
  // keep the core alive. Each registration has a pointer of its own because each frees its own
  // through drop_weak_core.
  webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), on_page_request,
                                         new std::weak_ptr<App::Core>(core), drop_weak_core);
  webkit_web_context_register_uri_scheme(context, std::string(kIpcScheme).c_str(), on_ipc_request,
                                         new std::weak_ptr<App::Core>(core), drop_weak_core);
  core->web_context = context;
  return context;
}

void set_default_icons(const std::vector<Image>& icons) {
  GList* list = nullptr;
  for (const auto& icon : icons) {
    // An image that yields no pixbuf is left out; if none yields one, the default icons stay as
    // they were.
    if (GdkPixbuf* pixbuf = detail::new_pixbuf(icon)) list = g_list_append(list, pixbuf);
  }
  if (list == nullptr) return;
  gtk_window_set_default_icon_list(list);
  // GTK took its own references to the pixbufs, so the list and the references held here are
  // released.
  g_list_free_full(list, g_object_unref);
}

// An address with "://" is used as it stands; anything else is a path on the page origin.
// "index.html" and "/index.html" both become the origin plus "/index.html", and an empty string
// becomes the origin plus "/". Only one leading slash is removed.
std::string page_address(const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  std::string_view path = url;
  if (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("{}/{}", kPageOrigin, path);
}

}  // namespace

// Builds the widgets and starts the page load. Call it once, on the main thread, with a context
// from web_context, since the page's address needs the registered schemes, and after the object is
// in the core's list, because the signals connected here carry a raw pointer to it.
void WindowImpl::create(WebKitWebContext* context) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  webview_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  WebKitSettings* settings = webkit_web_view_get_settings(webview_);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  // The container takes over the view's floating reference, so webview_ is only borrowed and goes
  // away with the window.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webview_));
  // Files dropped on the window stay with the shell: the web view would otherwise try to open a
  // dropped file in place of the page.
  gtk_drag_dest_unset(GTK_WIDGET(webview_));

  auto* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config_.title.c_str());
  gtk_window_set_resizable(window, config_.resizable ? TRUE : FALSE);
  if (config_.resizable) {
    gtk_window_set_default_size(window, config_.width, config_.height);
  } else {
    // A window that cannot be resized takes its content's size and ignores a default size.
    gtk_widget_set_size_request(GTK_WIDGET(webview_), config_.width, config_.height);
  }
  if (config_.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);

  // Connected before the window is shown below: showing it realizes it, and on_realize would
  // otherwise miss its only chance to set the window functions.
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "show", G_CALLBACK(on_visibility), this);
  g_signal_connect(window_, "hide", G_CALLBACK(on_visibility), this);
  g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
  g_signal_connect(webview_, "load-changed", G_CALLBACK(on_load_changed), this);

  gtk_widget_show(GTK_WIDGET(webview_));
  // A window configured as hidden still loads its page, so a later show() has only the window
  // itself to show.
  if (config_.visible) gtk_widget_show(window_);
  webkit_web_view_load_uri(webview_, page_address(config_.url).c_str());
}

gboolean WindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  // Shared with the hook's prevent function, which may be copied and outlive this call. Only a
  // call made before send returns can keep the window open.
  auto keep = std::make_shared<bool>(false);
  self->send(WindowEvent::Kind::CloseRequested, [keep] { *keep = true; });
  // TRUE stops GTK's default handling; FALSE lets GTK destroy the window, which leads to
  // on_destroy.
  return *keep ? TRUE : FALSE;
}

void WindowImpl::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  // Cleared first, so that on_main refuses the window from here on and jobs already queued skip
  // it.
  self->window_ = nullptr;
  self->webview_ = nullptr;
  self->visible_ = false;
  auto core = self->core_.lock();
  if (!core) return;
  core->events.forget_webview(self->webview_label());
  bool last = false;
  // Takes over the list's reference, so erasing the entry cannot delete the object under the lock
  // or while its own handler runs. Declared outside the locked block so that it is released after
  // the mutex.
  std::shared_ptr<WindowImpl> keep_alive;
  {
    std::lock_guard lock(core->windows_mutex);
    auto it = std::find_if(core->windows.begin(), core->windows.end(),
                           [&](const auto& w) { return w.get() == self; });
    if (it != core->windows.end()) {
      keep_alive = *it;
      core->windows.erase(it);
    }
    last = core->windows.empty();
  }
  // With its last window gone the shell would end; the run-event callback may keep it going.
  if (last) detail::request_exit(core, std::nullopt);
}

gboolean WindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WindowImpl*>(data)->send(WindowEvent::Kind::Focused);
  return FALSE;
}

// A configure-event carries the whole geometry, whichever part changed. Starting from zeros, a
// first event at 100,50 with 800x600 sends Moved and Resized; a following one at 120,50 with the
// same size sends only Moved. The new values are stored before sending, so a hook that causes
// another event is compared with the current geometry.
gboolean WindowImpl::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  bool moved = event->x != self->x_ || event->y != self->y_;
  bool resized = event->width != self->width_ || event->height != self->height_;
  self->x_ = event->x;
  self->y_ = event->y;
  self->width_ = event->width;
  self->height_ = event->height;
  if (moved) self->send(WindowEvent::Kind::Moved);
  if (resized) self->send(WindowEvent::Kind::Resized);
  return FALSE;
}

void WindowImpl::on_visibility(GtkWidget* widget, gpointer data) {
  static_cast<WindowImpl*>(data)->visible_ = gtk_widget_get_visible(widget) == TRUE;
}

// The functions are set here because the GdkWindow they belong to does not exist until the widget
// is realized.
void WindowImpl::on_realize(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  if (self->config_.maximizable) return;
  // With GDK_FUNC_ALL set, the other bits name what the window manager should not offer.
  gdk_window_set_functions(gtk_widget_get_window(widget),
                           static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
}

void WindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A page that is replaced takes its listeners along: their handler ids mean nothing to the
  // page that follows.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<WindowImpl*>(data);
  if (auto core = self->core_.lock()) core->events.forget_webview(self->webview_label());
}

namespace detail {

void finish_scheme_request(WebKitURISchemeRequest* request, int status,
                           std::span<const std::byte> body, const char* content_type,
                           std::span<const std::pair<std::string, std::string>> headers) {
  // Copies the body, so the caller's buffer may go away on return although WebKit reads the stream
  // later.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  // A code without a registered phrase leaves the phrase to WebKit rather than borrow another's.
  const std::string reason(platform::http::reason_phrase(status));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status),
                                        reason.empty() ? nullptr : reason.c_str());
  if (content_type != nullptr) webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* fields = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    // Appends rather than replaces, so a name that occurs twice is sent as two fields.
    soup_message_headers_append(fields, name.c_str(), value.c_str());
  }
  // The response takes ownership of the header fields, which is why they are not freed here.
  webkit_uri_scheme_response_set_http_headers(response, fields);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Creates the windows in the order of the configuration and stops at the first label already
// taken, leaving the earlier ones open: with "main", "about", "main" two windows exist and the
// third gives the error. Lookups by label rely on this uniqueness.
std::expected<void, std::string> create_windows(const std::shared_ptr<App::Core>& core) {
  set_default_icons(core->context.default_window_icons);
  auto* context = web_context(core);
  for (const auto& config : core->context.config.windows) {
    auto window = std::make_shared<WindowImpl>(core, config);
    {
      std::lock_guard lock(core->windows_mutex);
      if (std::any_of(core->windows.begin(), core->windows.end(),
                      [&](const auto& w) { return w->label() == config.label; })) {
        return std::unexpected(fmt::format("a window labelled {} exists already", config.label));
      }
      core->windows.push_back(window);
    }
    // Outside the lock, because showing the window can run signal handlers and the hook, which may
    // look up windows and need the mutex.
    window->create(context);
  }
  return {};
}

// The result shares ownership, so the object stays valid after its window closes; its methods then
// report the window as gone or skip the work. An unknown label gives null.
std::shared_ptr<Window> find_window(const App::Core& core, std::string_view label) {
  std::lock_guard lock(core.windows_mutex);
  for (const auto& w : core.windows) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

// Must run on the main thread: the view is used after the lock is released, and it stays valid
// only because windows are destroyed on that same thread. Without a view, `done` runs before this
// returns; otherwise it runs later from the main loop.
void evaluate_script(App::Core& core, const std::string& webview_label, const std::string& script,
                     std::function<void()> done) {
  WebKitWebView* view = nullptr;
  {
    std::lock_guard lock(core.windows_mutex);
    for (const auto& w : core.windows) {
      if (w->webview_label() == webview_label) view = w->webview();
    }
  }
  if (view == nullptr) {
    if (done) done();
    return;
  }
  if (!done) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return;
  }
  // WebKit answers every evaluation on the main thread, also with an error when the page went
  // away (a reload, a web process that ended), so `done` always runs.
  auto finished = [](GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back the function allocated for this call, so it is freed once it has run.
    std::unique_ptr<std::function<void()>> then(static_cast<std::function<void()>*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) g_error_free(error);
    (*then)();
  };
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, finished,
                                      new std::function<void()>(std::move(done)));
}

// Compares the view by address only and returns copies of the labels, which stay valid after the
// lock is released.
std::optional<std::pair<std::string, std::string>> labels_of_webview(const App::Core& core,
                                                                     const void* webview) {
  std::lock_guard lock(core.windows_mutex);
  for (const auto& w : core.windows) {
    if (w->webview() == webview) return std::pair{w->label(), w->webview_label()};
  }
  return std::nullopt;
}

}  // namespace detail
}  // namespace dira::shell
