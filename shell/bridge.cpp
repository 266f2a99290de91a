// The command bridge: requests of the page's "ipc" scheme become calls, checked against the
// page's permissions, answered by the shell's event commands or the application's dispatcher;
// and events, sent into the pages that listen for them.
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/url/url.hpp"
#include "shell/core.hpp"
#include "shell/scheme_response.hpp"

namespace dira::shell {

namespace {

// Carries calls from a page to native code and events back to it. A request is parsed into a Call
// that holds the responder, and dispatch_call checks permissions before the event commands or the
// application's dispatcher get it. Call is move-only and answers once; one destroyed without an
// answer rejects itself, so handing it on also hands on the duty to answer. Listeners live in the
// EventHub behind a mutex, and emit_event turns them into scripts which run on the main thread.
// Answers take the same way back through post_to_main, so a call may be answered from another
// thread.
constexpr std::string_view kTarget = "dira_shell::bridge";
constexpr std::string_view kIpcPrefix = "ipc://localhost/";

// Answers the request on the main thread, where WebKit wants it; the request stays referenced
// until then.
void finish_request(WebKitURISchemeRequest* request, int status, std::string body, bool preflight) {
  // The page's scheme differs from "ipc", so its requests are cross-origin and the browser engine
  // withholds the answer from the script without this header.
  std::vector<std::pair<std::string, std::string>> headers{
      {"Access-Control-Allow-Origin", std::string(kPageOrigin)}};
  if (preflight) {
    headers.emplace_back("Access-Control-Allow-Methods", "POST");
    headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
  }
  detail::finish_scheme_request(request, status, std::as_bytes(std::span(body)),
                                preflight ? nullptr : "application/json", headers);
}

// Takes a reference on the request that the posted task gives back after finishing it. The
// returned function must therefore run once only: a second run would finish the request again and
// release a reference it does not own. Call keeps to this with its answered flag, and the early
// exits of handle_ipc_request by returning straight after.
std::function<void(int, std::string)> responder(WebKitURISchemeRequest* request) {
  g_object_ref(request);
  return [request](int status, std::string body) {
    auto finish = [request, status, body = std::move(body)]() mutable {
      finish_request(request, status, std::move(body), false);
      g_object_unref(request);
    };
    // After the loop has ended nobody waits for the answer any more.
    post_to_main(std::move(finish));
  };
}

std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  // WebKit hands over a reference to the stream, which is why it is released at the end; a request
  // without a body gives null and ends as an empty string.
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  char buffer[16384];
  for (;;) {
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

bool is_page_address(std::string_view address) {
  return address == kPageOrigin ||
         (address.starts_with(kPageOrigin) && address.substr(kPageOrigin.size()).starts_with('/'));
}

// Negative, fractional and non-numeric ids give nothing. The range is checked on 64 bits before
// narrowing, because 4294967296 would otherwise wrap to 0 and name a different id.
std::optional<std::uint32_t> event_id_arg(const nlohmann::json& args) {
  auto it = args.find("eventId");
  if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
  auto id = it->get<std::uint64_t>();
  if (id > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(id);
}

// Tells an absent key from one of the wrong type. With args {"event": 5}, a listen call gets
// "invalid args `event` for command `plugin:event|listen`: invalid type: number, expected a
// string"; with {} it gets the "missing required key" text, as it does when the arguments are no
// object at all.
std::string type_error(const Call& call, std::string_view key, std::string_view expected) {
  auto it = call.args().find(key);
  if (!call.args().is_object() || it == call.args().end()) {
    return fmt::format("command {} missing required key {}", call.name(), key);
  }
  return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key,
                     call.name(), it->type_name(), expected);
}

// Where an event of emit_to goes: every web view, the program only, or the web views of a label.
struct Destination {
  bool program = false;
  std::optional<std::string> webview_label;
};

// A bare string is taken as a web-view label. "Any" and "App" are tested before the label is
// looked up because they need none; an object of another kind is addressed by its label alone,
// whatever the kind says.
std::optional<Destination> destination(const nlohmann::json& target) {
  if (target.is_string()) return Destination{false, target.get<std::string>()};
  if (!target.is_object()) return std::nullopt;
  auto kind = target.find("kind");
  if (kind == target.end() || !kind->is_string()) return std::nullopt;
  if (*kind == "Any") return Destination{true, std::nullopt};
  // The label is set here rather than left out, since an absent label means every web view.
  if (*kind == "App") return Destination{true, std::string()};
  auto label = target.find("label");
  if (label == target.end() || !label->is_string()) return std::nullopt;
  return Destination{false, label->get<std::string>()};
}

void listen(const std::shared_ptr<App::Core>& core, Call call) {
  auto event = call.string_arg("event");
  if (!event) return call.reject(event.error());
  auto handler = call.args().find("handler");
  if (handler == call.args().end() || !(handler->is_number_unsigned() || handler->is_string())) {
    return call.reject(type_error(call, "handler", "a handler id"));
  }
  // The handler id is stored as the page sent it, number or string, and is written back unchanged
  // into the script that delivers an event. The page gets the listener's id as its answer and
  // needs it for unlisten.
  auto id = core->events.listen_page(*event, call.webview_label(), Json(*handler));
  call.resolve(id);
}

void unlisten(const std::shared_ptr<App::Core>& core, Call call) {
  auto event = call.string_arg("event");
  if (!event) return call.reject(event.error());
  auto id = event_id_arg(call.args());
  if (!id) return call.reject(type_error(call, "eventId", "an event id"));
  // A pair that matches no listener removes nothing and the call still resolves, so unlistening
  // twice does no harm.
  core->events.unlisten_page(*event, *id);
  call.resolve(nullptr);
}

void emit(const std::shared_ptr<App::Core>& core, Call call, bool targeted) {
  auto event = call.string_arg("event");
  if (!event) return call.reject(event.error());
  // An untargeted emit reaches the program's listeners and every web view; a targeted one replaces
  // this whole value.
  Destination to{true, std::nullopt};
  if (targeted) {
    auto target = call.args().find("target");
    auto parsed = target == call.args().end() ? std::nullopt : destination(*target);
    if (!parsed) return call.reject(type_error(call, "target", "an event target"));
    to = *parsed;
  }
  // value() throws on anything but an object, but string_arg has already succeeded above, which
  // proves the arguments are one. A missing payload is sent as null.
  auto payload = call.args().value("payload", nlohmann::json());
  auto sent = detail::emit_event(core, *event, Json(payload), to.webview_label, to.program);
  if (!sent) return call.reject(sent.error());
  // The page is answered once the delivery is queued, not once the listening pages have run it.
  call.resolve(nullptr);
}

}  // namespace

// ---- Call -----------------------------------------------------------------------------------

Call::Call(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving empties the source's impl_, so the moved-from object answers nothing when it is
// destroyed. Its accessors must not be used after that, as they read through impl_ unchecked.
Call::Call(Call&&) noexcept = default;
// A defaulted assignment would destroy the old Impl without an answer and leave its page waiting.
// The self-assignment test keeps a call from being rejected by being assigned to itself.
Call& Call::operator=(Call&& other) noexcept {
  if (this != &other) {
    // The call being replaced is dropped, with the answer a dropped call gets.
    Call dropped(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}
// A dispatcher that does not know a command can simply let the call go. A handler that accepts a
// call and loses it by mistake produces the same "not found" text.
Call::~Call() {
  if (impl_ && !impl_->answered) reject(fmt::format("Command {} not found", impl_->name));
}

const std::string& Call::name() const {
  return impl_->name;
}
const nlohmann::json& Call::args() const {
  return impl_->args;
}
const std::string& Call::window_label() const {
  return impl_->window_label;
}
const std::string& Call::webview_label() const {
  return impl_->webview_label;
}

// Arguments may be any JSON value, so the object test comes first. Success also tells the caller
// that the arguments are an object.
std::expected<std::string, std::string> Call::string_arg(std::string_view key) const {
  auto it = impl_->args.is_object() ? impl_->args.find(key) : impl_->args.end();
  if (it != impl_->args.end() && it->is_string()) return it->get<std::string>();
  return std::unexpected(type_error(*this, key, "a string"));
}

// The atomic exchange lets only the first answer through, even when two threads answer at once;
// later ones are ignored silently.
void Call::resolve(Json value) {
  if (!impl_ || impl_->answered.exchange(true)) return;
  impl_->respond(200, platform::json::write_compact(value));
}

void Call::reject(Json value) {
  if (!impl_ || impl_->answered.exchange(true)) return;
  impl_->respond(400, platform::json::write_compact(value));
}

// ---- Events ---------------------------------------------------------------------------------

std::uint32_t EventHub::listen_page(std::string event, std::string webview_label, Json handler) {
  std::lock_guard lock(mutex_);
  // The counter is shared with listen_program and advanced under the lock, so a page listener and
  // a program listener get different ids.
  auto id = next_id_++;
  pages_.push_back(
      PageListener{id, std::move(event), std::move(webview_label), std::move(handler)});
  return id;
}

void EventHub::unlisten_page(const std::string& event, std::uint32_t id) {
  std::lock_guard lock(mutex_);
  // Both id and event must match: an id given with the wrong event name leaves the listener in
  // place.
  std::erase_if(pages_, [&](const PageListener& l) { return l.id == id && l.event == event; });
}

std::uint32_t EventHub::listen_program(std::string event,
                                       std::function<void(const Json&)> handler) {
  std::lock_guard lock(mutex_);
  auto id = next_id_++;
  program_.push_back(ProgramListener{id, std::move(event), std::move(handler)});
  return id;
}

void EventHub::forget_webview(const std::string& webview_label) {
  std::lock_guard lock(mutex_);
  std::erase_if(pages_, [&](const PageListener& l) { return l.webview_label == webview_label; });
}

// Gives copies, so the lock is released before the caller uses them and the registry may change
// meanwhile.
std::vector<EventHub::PageListener> EventHub::page_listeners(
    const std::string& event, const std::optional<std::string>& webview_label) const {
  std::lock_guard lock(mutex_);
  std::vector<PageListener> out;
  for (const auto& l : pages_) {
    if (l.event == event && (!webview_label || l.webview_label == *webview_label)) {
      out.push_back(l);
    }
  }
  return out;
}

// The handlers are copied out and called without the lock; a handler that listens or unlistens
// would otherwise lock the same mutex again and hang.
std::vector<std::function<void(const Json&)>> EventHub::program_listeners(
    const std::string& event) const {
  std::lock_guard lock(mutex_);
  std::vector<std::function<void(const Json&)>> out;
  for (const auto& l : program_) {
    if (l.event == event) out.push_back(l.handler);
  }
  return out;
}

namespace detail {

std::expected<void, std::string> emit_event(const std::shared_ptr<App::Core>& core,
                                            const std::string& event, const Json& payload,
                                            const std::optional<std::string>& webview_label,
                                            bool to_program, std::function<void()> done) {
  // The scripts are written before anyone is told, so that a payload that cannot be written
  // reaches nobody rather than only some.
  std::vector<std::pair<std::string, std::string>> scripts;
  try {
    // One script is made per listener, not per page, because each carries its own handler and id.
    for (const auto& l : core->events.page_listeners(event, webview_label)) {
      Json message{{"event", event}, {"id", l.id}, {"payload", payload}};
      // The leading test makes the script do nothing in a page where window.__diraIpc is not set
      // up.
      scripts.emplace_back(l.webview_label,
                           fmt::format("window.__diraIpc && window.__diraIpc.emit({}, {});",
                                       platform::json::write_compact(l.handler),
                                       platform::json::write_compact(message)));
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("cannot write the event {}: {}", event, e.what()));
  }

  if (to_program) {
    // Program handlers run here, on the caller's thread and before any page is told; they have run
    // even if posting to the loop fails below.
    for (const auto& handler : core->events.program_listeners(event)) handler(payload);
  }
  // With no page to wait for, `done` runs at once on the calling thread.
  if (scripts.empty()) {
    if (done) done();
    return {};
  }
  // The queued task must not keep the core alive; if the core is gone by the time it runs, the
  // scripts are dropped.
  std::weak_ptr<App::Core> weak = core;
  auto deliver = [weak, scripts = std::move(scripts), done = std::move(done)] {
    auto c = weak.lock();
    if (!c) return;
    // `done` waits for the last page of this event to have run it.
    std::function<void()> each;
    if (done) {
      // With three scripts the count goes 3, 2, 1, 0 and the third completion calls `done`. A
      // plain counter is enough because evaluate_script reports on the main thread only. The full
      // count is set before the first script starts, so an early completion cannot reach zero too
      // soon.
      auto left = std::make_shared<std::size_t>(scripts.size());
      each = [left, done] {
        if (--*left == 0) done();
      };
    }
    for (const auto& [label, script] : scripts) evaluate_script(*c, label, script, each);
  };
  if (!post_to_main(std::move(deliver))) {
    return std::unexpected(std::string("the event loop has ended"));
  }
  return {};
}

void dispatch_call(const std::shared_ptr<App::Core>& core, Call call, bool local) {
  // The check comes before any command is told apart, so the shell's own event commands need a
  // permission too.
  auto allowed = check_call(core->context.permissions, call.name(), call.window_label(),
                            call.webview_label(), local);
  if (!allowed) return call.reject(allowed.error());

  if (is_shell_command(call.name())) {
    // This reference points into the call's Impl, which moves along with the call; each branch
    // returns right after handing the call on, so the name is not read afterwards.
    const auto& name = call.name();
    if (name == "plugin:event|listen") return listen(core, std::move(call));
    if (name == "plugin:event|unlisten") return unlisten(core, std::move(call));
    if (name == "plugin:event|emit") return emit(core, std::move(call), false);
    if (name == "plugin:event|emit_to") return emit(core, std::move(call), true);
    // Granted names of services this shell does not offer end as a call nobody takes.
    return;
  }
  // A call the dispatcher does not take is dropped here, unanswered, which rejects it.
  if (core->commands) {
    App app(core);
    // The dispatcher's bool is not looked at: whether the call was taken shows in whether it still
    // lies unanswered when it is destroyed.
    core->commands(app, std::move(call));
  }
}

void handle_ipc_request(const std::shared_ptr<App::Core>& core, void* native) {
  auto* request = static_cast<WebKitURISchemeRequest*>(native);
  const char* method_text = webkit_uri_scheme_request_get_http_method(request);
  std::string_view method = method_text != nullptr ? method_text : "GET";
  // The preflight is answered before the responder exists, so no extra reference is taken, and it
  // carries the method and header permissions the real request depends on.
  if (method == "OPTIONS") {
    finish_request(request, 200, {}, true);
    return;
  }
  auto respond = responder(request);
  if (method != "POST") {
    respond(400, platform::json::write_compact("ipc calls are POST requests"));
    return;
  }

  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  // Without a query or fragment the search gives npos, and substr then keeps the whole address.
  uri = uri.substr(0, uri.find_first_of("?#"));
  if (!uri.starts_with(kIpcPrefix)) {
    respond(400, platform::json::write_compact(fmt::format("not an ipc address: {}", uri)));
    return;
  }
  // Command names hold characters that may arrive escaped: "plugin%3Aevent%7Clisten" becomes
  // "plugin:event|listen". Decoding must come before the permission check, which compares the
  // plain name.
  auto name = platform::percent_decode(uri.substr(kIpcPrefix.size()));

  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  // The labels come from the web view that sent the request, not from the body, so a page cannot
  // name another window as the caller.
  auto labels = labels_of_webview(*core, view);
  if (!labels) {
    respond(400, platform::json::write_compact("the call comes from no window of this program"));
    return;
  }
  // Local means the web view shows the embedded page and the request says it comes from there
  // (a frame of another origin inside it would say otherwise).
  const char* page = webkit_web_view_get_uri(view);
  const char* origin =
      soup_message_headers_get_one(webkit_uri_scheme_request_get_http_headers(request), "Origin");
  bool local = page != nullptr && is_page_address(page) &&
               (origin == nullptr || std::string_view(origin) == kPageOrigin);

  auto body = read_body(request);
  // An empty body counts as an empty object, so commands without arguments need send nothing.
  nlohmann::json args = nlohmann::json::object();
  if (!body.empty()) {
    // Parsing without exceptions gives a discarded value for bad JSON, which is turned into an
    // answer here rather than thrown through WebKit's C callback.
    args = nlohmann::json::parse(body, nullptr, false);
    if (args.is_discarded()) {
      respond(400, platform::json::write_compact(
                       fmt::format("invalid args for command `{}`: not JSON", name)));
      return;
    }
  }
  // Logged before the name is moved into the call below, which leaves it unspecified.
  log::trace(kTarget, "call {} from {}", name, labels->first);

  auto impl = std::make_unique<Call::Impl>();
  impl->name = std::move(name);
  impl->args = std::move(args);
  impl->window_label = labels->first;
  impl->webview_label = labels->second;
  impl->respond = std::move(respond);
  dispatch_call(core, Call(std::move(impl)), local);
}

}  // namespace detail
}  // namespace dira::shell
