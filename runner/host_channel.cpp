/*
 * Answers the interface's calls on the host channel. The installed handler looks the method name
 * up in a fixed table and passes the matching function a Host, the arguments and the result
 * callback; a name outside the table is answered as not implemented. Theme and work-area calls act
 * on the window of the registrar's view, while quitting and the relative mouse mode go through the
 * main window, so the two differ for a sub-window. Malformed arguments fall back to defaults
 * instead of giving an error.
 */
#include "runner/host_channel.h"

#include <functional>
#include <map>
#include <string>

#include "libs/sys/sim/main_queue.h"
#include "libs/sys/sim/window_system.h"
#include "runner/main_flutter_window.h"
#include "runner/relative_mouse.h"

namespace runner {

namespace {

using sys::ui::Reply;
using sys::ui::ResultCallback;
using sys::ui::Value;

// What a method handler sees. The registrar and the window are held weakly:
// both own the messenger that holds the handler.
struct Host {
  std::weak_ptr<sys::ui::Registrar> registrar;
  std::weak_ptr<MainFlutterWindow> window;
  std::shared_ptr<sys::ui::MethodChannel> channel;

  // Looked up on each call, so a view that has gone, or a registrar that no longer exists, gives
  // null and the callers skip their work.
  std::shared_ptr<sys::ws::Window> view_window() const {
    auto r = registrar.lock();
    return r ? r->view_window() : nullptr;
  }
};

// Null and values of another type count as zero: 1.5, "3" and true all give 0.
int64_t int_or_zero(const Value* v) {
  const int64_t* i = v ? v->as_int() : nullptr;
  return i ? *i : 0;
}

void set_window_theme(const Host& host, const Value& args, const ResultCallback& result) {
  const auto* map = args.as_map();
  // Other arguments than a map are answered like a call without effect.
  if (!map) return result(Reply::success({}));
  // The default holds when the name is missing or is not a string. A string is taken as it stands,
  // so "Light" selects the dark appearance.
  std::string theme = "light";
  if (auto it = map->find("themeName"); it != map->end())
    if (const auto* s = it->second.as_string()) theme = *s;
  if (auto w = host.view_window()) MainFlutterWindow::setWindowInterfaceMode(*w, theme);
  result(Reply::success({}));
}

void terminate(const Host& host, const Value&, const ResultCallback& result) {
  // The sender is null when the main window is already gone; the request is made all the same.
  sys::ws::terminate(host.window.lock().get());
  result(Reply::success({}));
}

void can_record_audio(const Host&, const Value&, const ResultCallback& result) {
  using A = sys::ws::AudioAuthorization;
  int64_t answer = -1;
  switch (sys::ws::audio_authorization_status()) {
    case A::NotDetermined: answer = 0; break;
    case A::Authorized: answer = 1; break;
    case A::Denied:
    case A::Restricted: answer = -1; break;
  }
  result(Reply::success(answer));
}

void request_record_audio(const Host&, const Value&, const ResultCallback& result) {
  // The completion arrives on a queue of the system; the answer is given on the main queue.
  sys::ws::request_audio_access([result](bool granted) {
    sys::MainQueue::instance().async([result, granted] { result(Reply::success(granted)); });
  });
}

void bump_mouse(const Host&, const Value& args, const ResultCallback& result) {
  int64_t dx = 0, dy = 0;
  if (const auto* map = args.as_map()) {
    if (auto it = map->find("dx"); it != map->end()) dx = int_or_zero(&it->second);
    if (auto it = map->find("dy"); it != map->end()) dy = int_or_zero(&it->second);
  } else if (const auto* list = args.as_list()) {
    if (!list->empty()) dx = int_or_zero(&(*list)[0]);
    if (list->size() > 1) dy = int_or_zero(&(*list)[1]);
  }
  sys::ws::Point at;
  // The current event's location is used as it is, with no flip. Only without an event is the
  // mouse location converted: on a first screen 900 high, a mouse at (30, 100) becomes (30, 800),
  // and a bump by 1 and 2 moves the cursor to (31, 802).
  if (auto p = sys::ws::create_event_location()) {
    at = *p;
  } else {
    const auto screens = sys::ws::screens();
    // Without a screen there is no height to flip by, so nothing is moved and the answer is false.
    if (screens.empty()) return result(Reply::success(false));
    const auto mouse = sys::ws::mouse_location();
    // The mouse location counts from the bottom left; the cursor from the top left.
    at = {mouse.x, screens.front()->frame.height - mouse.y};
  }
  (void)sys::ws::display_move_cursor_to_point(
      0, {at.x + static_cast<double>(dx), at.y + static_cast<double>(dy)});
  // In relative mode the mouse must stay detached from the cursor; associating them here would end
  // that while the mode is still on.
  if (!RelativeMouseState::shared()->enabled) (void)sys::ws::associate_mouse_and_cursor_position(true);
  result(Reply::success(true));
}

void enable_relative(const Host& host, const Value&, const ResultCallback& result) {
  bool ok = false;
  // The mode is not tied to the window's lifetime: with the window gone, the free function is
  // called directly.
  if (auto w = host.window.lock())
    ok = w->enableNativeRelativeMouseMode(host.channel);
  else
    ok = enableNativeRelativeMouseMode(host.channel);
  result(Reply::success(ok));
}

void disable_relative(const Host& host, const Value&, const ResultCallback& result) {
  if (auto w = host.window.lock())
    w->disableNativeRelativeMouseMode();
  else
    disableNativeRelativeMouseMode();
  result(Reply::success(true));
}

void work_area_size(const Host& host, const Value&, const ResultCallback& result) {
  // The stored sizes have no lock of their own, so other threads get nil before the table is
  // touched.
  if (!sys::MainQueue::instance().is_main_thread()) return result(Reply::success({}));
  auto w = host.view_window();
  if (!w) return result(Reply::success({}));
  // Nil until this window has been recorded entering full screen.
  const auto size = MainFlutterWindow::fullscreenWorkAreaSizes().get(w.get());
  if (!size) return result(Reply::success({}));
  result(Reply::success(Value::List{size->width, size->height}));
}

using Method = void (*)(const Host&, const Value&, const ResultCallback&);

// Matched by exact name.
const std::map<std::string, Method>& methods() {
  static const std::map<std::string, Method> m = {
      {"setWindowTheme", set_window_theme},
      {"terminate", terminate},
      {"canRecordAudio", can_record_audio},
      {"requestRecordAudio", request_record_audio},
      {"bumpMouse", bump_mouse},
      {"enableNativeRelativeMouseMode", enable_relative},
      {"disableNativeRelativeMouseMode", disable_relative},
      {"getMacOSWorkAreaSize", work_area_size},
  };
  return m;
}

}  // namespace

void install_host_channel(const std::shared_ptr<MainFlutterWindow>& window,
                          const std::shared_ptr<sys::ui::Registrar>& registrar) {
  auto channel = std::make_shared<sys::ui::MethodChannel>(kHostChannelName, registrar->messenger());
  // The handler keeps its own copy of this, with the channel in it so that relative mode can send
  // on the channel it was enabled from.
  Host host{registrar, window, channel};
  channel->set_method_call_handler([host](const sys::ui::MethodCall& call, ResultCallback result) {
    const auto& m = methods();
    auto it = m.find(call.method);
    if (it == m.end()) return result(Reply::not_implemented());
    it->second(host, call.arguments, result);
  });
}

}  // namespace runner
