/*
 * Keeps the state of simulated windows and of the platform around them in memory. The free
 * platform functions read and write the single Simulator, through which tests prepare results and
 * read back what was called; each Window guards its own state with its own mutex. Observers,
 * monitor handlers and audio completions are stored when registered and run later, from a copy or
 * swap taken under the lock and called after it is released, so they can call back into this API
 * without deadlock.
 */
#include "libs/sys/sim/window_system.h"

#include <algorithm>
#include <thread>

#include "libs/sys/sim/main_queue.h"
#include "libs/sys/sim/sim_call_log.h"
#include "libs/sys/sim/ui_toolkit.h"

namespace sys::ws {

// --- Window ---

Window::Window(std::shared_ptr<const Screen> screen, Rect frame) : screen_(std::move(screen)), frame_(frame) {}
Window::~Window() = default;

std::shared_ptr<const Screen> Window::screen() const {
  std::lock_guard lock(mu_);
  return screen_;
}

void Window::set_screen(std::shared_ptr<const Screen> screen) {
  std::lock_guard lock(mu_);
  screen_ = std::move(screen);
}

std::string Window::appearance() const {
  std::lock_guard lock(mu_);
  return appearance_;
}

// Setters that hold mu_ call note() and not record(), which would lock the same non-recursive
// mutex again.
void Window::set_appearance(const std::string& name) {
  std::lock_guard lock(mu_);
  appearance_ = name;
  note("setAppearance:" + name);
}

Rect Window::frame() const {
  std::lock_guard lock(mu_);
  return frame_;
}

void Window::set_frame(Rect frame, bool display) {
  std::lock_guard lock(mu_);
  frame_ = frame;
  note(std::string("setFrame:display:") + (display ? "1" : "0"));
}

std::shared_ptr<ui::ViewController> Window::content_view_controller() const {
  std::lock_guard lock(mu_);
  return content_;
}

void Window::set_content_view_controller(std::shared_ptr<ui::ViewController> controller) {
  // weak_from_this() is empty unless a shared_ptr owns the window, in which case the controller
  // would find no window.
  if (controller) controller->attach_to_window(weak_from_this());
  std::lock_guard lock(mu_);
  // Setting the same controller again must skip this detach, or it would undo the attachment made
  // just above.
  if (content_ && content_ != controller) content_->attach_to_window({});
  content_ = std::move(controller);
  // Taking a controller resizes the window to the controller's view.
  frame_.width = 800;
  // Only the size changes; the origin stays where set_frame or the constructor put it.
  frame_.height = 600;
  note("setContentViewController");
}

void Window::order_window(OrderingMode mode, int relative_to) {
  std::lock_guard lock(mu_);
  // Below counts as visible too: order_window(Below, 0) records "orderWindow:-1 relativeTo:0" and
  // leaves visible_ true.
  visible_ = mode != OrderingMode::Out;
  note("orderWindow:" + std::to_string(static_cast<int>(mode)) + " relativeTo:" + std::to_string(relative_to));
}

void Window::awake_from_nib() { record("awakeFromNib"); }

// The call is virtual, so a subclass that overrides order_window also sees this path.
void Window::make_key_and_order_front() { order_window(OrderingMode::Above, 0); }

bool Window::visible() const {
  std::lock_guard lock(mu_);
  return visible_;
}

void Window::record(std::string call) {
  std::lock_guard lock(mu_);
  note(std::move(call));
}

void Window::note(std::string call) {
  // The shared log is written first because the next line moves the string away; only that log
  // carries the "window " prefix.
  sim::record_call("window " + call);
  calls_.push_back(std::move(call));
}

std::vector<std::string> Window::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// --- Platform calls ---

std::vector<std::shared_ptr<const Screen>> screens() {
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  return s.screens_;
}

uint64_t add_will_enter_full_screen_observer(FullScreenObserver block) {
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  const uint64_t token = s.next_token_++;
  // The block is held by shared_ptr so that a notification already queued keeps it alive after the
  // observer is removed.
  s.observers_.emplace_back(token, std::make_shared<FullScreenObserver>(std::move(block)));
  return token;
}

void remove_observer(uint64_t token) {
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  std::erase_if(s.observers_, [&](const auto& o) { return o.first == token; });
}

Point mouse_location() {
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  return s.mouse_;
}

std::optional<Point> create_event_location() {
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  return s.event_location_;
}

int display_move_cursor_to_point(uint32_t display, Point point) {
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  s.moves_.push_back({display, point});
  return 0;
}

int associate_mouse_and_cursor_position(bool connected) {
  auto& s = Simulator::instance();
  int result = 0;
  {
    std::lock_guard lock(s.mu_);
    // Prepared results are used up one per call. With 5 queued, a call with false returns 5 and
    // leaves associated_ as it was; the next call with false finds the queue empty, returns 0 and
    // clears associated_.
    if (!s.association_results_.empty()) {
      result = s.association_results_.front();
      s.association_results_.pop_front();
    }
    s.associations_.push_back({connected, result});
    if (result == 0) s.associated_ = connected;
  }
  sim::record_call(std::string("associate ") + (connected ? "1" : "0") + " -> " + std::to_string(result));
  return result;
}

uint64_t add_local_monitor(uint64_t mask, MonitorHandler handler) {
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  // Failing here uses up no token. Real tokens start at 1 and share one counter with observers, so
  // 0 can only mean failure.
  if (s.fail_monitor_) return 0;
  const uint64_t token = s.next_token_++;
  s.monitors_.push_back({token, mask, std::make_shared<MonitorHandler>(std::move(handler))});
  return token;
}

void remove_monitor(uint64_t token) {
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  std::erase_if(s.monitors_, [&](const auto& m) { return m.token == token; });
  // Recorded even when no monitor has this token, so removed_monitors() lists the calls made,
  // repeats included.
  s.removed_.push_back(token);
}

void activate_ignoring_other_apps(bool flag) {
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  s.app_calls_.push_back(std::string("activateIgnoringOtherApps:") + (flag ? "1" : "0"));
}

void terminate(const void* sender) {
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  s.app_calls_.push_back("terminate:");
  // Only the address is kept for comparison; the sender is not dereferenced, and the process goes
  // on running.
  s.terminate_sender_ = sender;
  s.terminate_requested_ = true;
}

AudioAuthorization audio_authorization_status() {
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  return s.audio_;
}

void request_audio_access(std::function<void(bool)> completion) {
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  // Nothing is answered here: the completion waits until complete_audio_requests() runs it, or
  // reset() discards it uncalled.
  s.audio_requests_.push_back(std::move(completion));
}

// --- Simulator ---

Simulator& Simulator::instance() {
  static Simulator s;
  return s;
}

// next_token_ is left alone, so a token kept from before the reset cannot match a monitor or
// observer added later.
void Simulator::reset() {
  std::lock_guard lock(mu_);
  screens_.clear();
  observers_.clear();
  mouse_ = {};
  // A point and not nullopt, because nullopt makes create_event_location() report failure.
  event_location_ = Point{};
  moves_.clear();
  association_results_.clear();
  associations_.clear();
  associated_ = true;
  fail_monitor_ = false;
  monitors_.clear();
  removed_.clear();
  app_calls_.clear();
  terminate_sender_ = nullptr;
  terminate_requested_ = false;
  audio_ = AudioAuthorization::NotDetermined;
  audio_requests_.clear();
}

void Simulator::set_screens(std::vector<std::shared_ptr<const Screen>> screens) {
  std::lock_guard lock(mu_);
  screens_ = std::move(screens);
}

void Simulator::post_will_enter_full_screen(std::shared_ptr<Window> window) {
  std::vector<std::shared_ptr<FullScreenObserver>> targets;
  {
    std::lock_guard lock(mu_);
    // The observers are fixed at posting time: one added before the main queue runs misses this
    // notification, and one removed still gets it.
    for (const auto& o : observers_) targets.push_back(o.second);
  }
  for (auto& t : targets) MainQueue::instance().async([t, window] { (*t)(window); });
}

size_t Simulator::observer_count() const {
  std::lock_guard lock(mu_);
  return observers_.size();
}

void Simulator::set_mouse_location(Point p) {
  std::lock_guard lock(mu_);
  mouse_ = p;
}

void Simulator::set_event_location(std::optional<Point> p) {
  std::lock_guard lock(mu_);
  event_location_ = p;
}

std::vector<Simulator::CursorMove> Simulator::cursor_moves() const {
  std::lock_guard lock(mu_);
  return moves_;
}

void Simulator::queue_association_results(std::vector<int> results) {
  std::lock_guard lock(mu_);
  association_results_.insert(association_results_.end(), results.begin(), results.end());
}

std::vector<Simulator::Association> Simulator::associations() const {
  std::lock_guard lock(mu_);
  return associations_;
}

bool Simulator::mouse_associated() const {
  std::lock_guard lock(mu_);
  return associated_;
}

void Simulator::fail_monitor_creation(bool fail) {
  std::lock_guard lock(mu_);
  fail_monitor_ = fail;
}

std::vector<Simulator::Monitor> Simulator::monitors() const {
  std::lock_guard lock(mu_);
  std::vector<Monitor> out;
  for (const auto& m : monitors_) out.push_back({m.token, m.mask});
  return out;
}

std::vector<uint64_t> Simulator::removed_monitors() const {
  std::lock_guard lock(mu_);
  return removed_;
}

std::optional<MouseEvent> Simulator::deliver(const MouseEvent& event) {
  std::vector<std::shared_ptr<MonitorHandler>> handlers;
  {
    std::lock_guard lock(mu_);
    for (const auto& m : monitors_)
      if (m.mask & event_mask_of(event.type)) handlers.push_back(m.handler);
  }
  // Handlers run without the lock: they may add or remove monitors.
  std::optional<MouseEvent> current = event;
  for (auto& h : handlers) {
    if (!current) break;
    // Each handler gets what the previous one returned, so changes to the deltas add up along the
    // chain.
    current = (*h)(*current);
  }
  return current;
}

std::vector<std::string> Simulator::app_calls() const {
  std::lock_guard lock(mu_);
  return app_calls_;
}

const void* Simulator::terminate_sender() const {
  std::lock_guard lock(mu_);
  return terminate_sender_;
}

bool Simulator::terminate_requested() const {
  std::lock_guard lock(mu_);
  return terminate_requested_;
}

// Sets only the status that is read back; pending requests stay pending, and completing them does
// not change this status.
void Simulator::set_audio_authorization(AudioAuthorization status) {
  std::lock_guard lock(mu_);
  audio_ = status;
}

size_t Simulator::pending_audio_requests() const {
  std::lock_guard lock(mu_);
  return audio_requests_.size();
}

void Simulator::complete_audio_requests(bool granted) {
  std::vector<std::function<void(bool)>> requests;
  {
    std::lock_guard lock(mu_);
    // Swapping empties the list, so a request made from inside a completion waits for the next
    // call.
    requests.swap(audio_requests_);
  }
  std::thread system_queue([&] {
    for (auto& r : requests) r(granted);
  });
  // The thread uses the locals by reference, so it must end before they go. The caller blocks
  // meanwhile and must hold no lock that a completion needs.
  system_queue.join();
}

}  // namespace sys::ws
