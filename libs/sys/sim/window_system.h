// The window system of a graphical application: screens, windows, the
// full-screen notification, the mouse cursor, local event monitors, the
// application object and the audio-recording permission.
//
// Linux gives a headless process none of this, so it is a simulation that
// behaves like the platform's: tests set up screens, the cursor position and
// failures, post notifications, deliver mouse events to the application's
// monitors, answer permission requests, and read back what was called.
// Coordinates: screen frames and the mouse location have their origin at the
// bottom left of the main screen; cursor events and cursor moves use global
// display coordinates with the origin at the top left.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sys::ui {
class ViewController;
}

namespace sys::ws {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  Size size() const { return {width, height}; }
  bool operator==(const Rect&) const = default;
};

struct Screen {
  Rect frame;
  Rect visible_frame;  // the frame without menu bar and Dock
};

inline constexpr const char* kAppearanceAqua = "NSAppearanceNameAqua";
inline constexpr const char* kAppearanceDarkAqua = "NSAppearanceNameDarkAqua";

// How a window is ordered: in front of, behind, or out of the window list.
enum class OrderingMode { Below = -1, Out = 0, Above = 1 };

// A window. Created with std::make_shared; the content view controller keeps a
// weak reference to it. Every call that changes it is recorded in calls().
class Window : public std::enable_shared_from_this<Window> {
 public:
  explicit Window(std::shared_ptr<const Screen> screen = nullptr, Rect frame = {});
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Null when the window is on no screen.
  std::shared_ptr<const Screen> screen() const;
  void set_screen(std::shared_ptr<const Screen> screen);

  // Empty until an appearance is set (the window follows the system's).
  std::string appearance() const;
  void set_appearance(const std::string& name);

  Rect frame() const;
  void set_frame(Rect frame, bool display);

  std::shared_ptr<ui::ViewController> content_view_controller() const;
  // The controller's view becomes the window's content view, and the window
  // takes the view's size (800 x 600), as a content view controller does.
  void set_content_view_controller(std::shared_ptr<ui::ViewController> controller);

  // Orders the window relative to another window number (0: all windows).
  virtual void order_window(OrderingMode mode, int relative_to);
  // Called once the window is loaded from the interface file.
  virtual void awake_from_nib();
  // Shows the window in front (through order_window).
  void make_key_and_order_front();
  bool visible() const;

  // Records a call on the window (also used by plugin extensions of it).
  void record(std::string call);
  std::vector<std::string> calls() const;

 private:
  // Records a call in calls() and the simulation's call log; mu_ held.
  void note(std::string call);

  mutable std::mutex mu_;
  std::shared_ptr<const Screen> screen_;
  std::string appearance_;
  Rect frame_;
  std::shared_ptr<ui::ViewController> content_;
  bool visible_ = false;
  std::vector<std::string> calls_;
};

// --- Platform calls ---

// The screens; the first is the main one (with the menu bar).
std::vector<std::shared_ptr<const Screen>> screens();

// Observes the notification that a window will enter full screen, for every
// window; `block` runs on the main queue with the window (null when the
// notification's object is no window). Returns the observer's token.
using FullScreenObserver = std::function<void(const std::shared_ptr<Window>& window)>;
uint64_t add_will_enter_full_screen_observer(FullScreenObserver block);
void remove_observer(uint64_t token);

// The mouse location, origin at the bottom left of the main screen.
Point mouse_location();
// The location of a newly created event without source (top-left origin);
// nullopt when no event can be created.
std::optional<Point> create_event_location();
// Moves the cursor on a display; 0 or the platform's error code.
int display_move_cursor_to_point(uint32_t display, Point point);
// Connects (true) or disconnects (false) mouse movement and cursor position;
// 0 or the platform's error code.
int associate_mouse_and_cursor_position(bool connected);

// Mouse and keyboard event types, and the mask bit of a type.
inline constexpr uint32_t kMouseMoved = 5, kLeftMouseDragged = 6, kRightMouseDragged = 7,
                          kOtherMouseDragged = 27;
constexpr uint64_t event_mask_of(uint32_t type) { return uint64_t{1} << type; }

struct MouseEvent {
  uint32_t type = kMouseMoved;
  double delta_x = 0;
  double delta_y = 0;
  bool operator==(const MouseEvent&) const = default;
};

// A local monitor sees the application's own events of its mask before they
// are dispatched; it returns the event to deliver, or nullopt to drop it.
using MonitorHandler = std::function<std::optional<MouseEvent>(const MouseEvent& event)>;
// The monitor's token; 0 when no monitor could be created.
uint64_t add_local_monitor(uint64_t mask, MonitorHandler handler);
void remove_monitor(uint64_t token);

// The shared application object.
void activate_ignoring_other_apps(bool flag);
// Asks the application to quit; `sender` is the object that asks.
void terminate(const void* sender);

// The authorisation to record audio; the values of the platform's enumeration.
enum class AudioAuthorization { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };
AudioAuthorization audio_authorization_status();
// Asks the user for access; `completion` runs later on a thread of the system.
void request_audio_access(std::function<void(bool granted)> completion);

// --- The simulation ---

class Simulator {
 public:
  static Simulator& instance();

  // No screens, no observers, no monitors, cursor events at (0, 0), mouse at
  // (0, 0), nothing failing, nothing recorded, audio not yet determined.
  void reset();

  void set_screens(std::vector<std::shared_ptr<const Screen>> screens);
  // Queues, on the main queue, the will-enter-full-screen notification for
  // `window` (null: an object that is no window) to every observer.
  void post_will_enter_full_screen(std::shared_ptr<Window> window);
  size_t observer_count() const;

  void set_mouse_location(Point p);
  // nullopt: creating an event fails.
  void set_event_location(std::optional<Point> p);
  // Cursor moves made, with their display.
  struct CursorMove {
    uint32_t display;
    Point point;
  };
  std::vector<CursorMove> cursor_moves() const;
  // The results the next association calls give, in order; once used up, 0.
  void queue_association_results(std::vector<int> results);
  struct Association {
    bool connected;
    int result;
  };
  std::vector<Association> associations() const;
  // Mouse and cursor are associated (the last successful call said so).
  bool mouse_associated() const;

  void fail_monitor_creation(bool fail);
  struct Monitor {
    uint64_t token;
    uint64_t mask;
  };
  // Live monitors, oldest first.
  std::vector<Monitor> monitors() const;
  std::vector<uint64_t> removed_monitors() const;
  // The application receives `event`: every live monitor whose mask has the
  // event's type sees it in turn; returns what is then dispatched.
  std::optional<MouseEvent> deliver(const MouseEvent& event);

  // Calls made on the application object ("activateIgnoringOtherApps:1", "terminate:").
  std::vector<std::string> app_calls() const;
  const void* terminate_sender() const;
  bool terminate_requested() const;

  void set_audio_authorization(AudioAuthorization status);
  size_t pending_audio_requests() const;
  // Completes every pending access request on a new thread, and waits for it.
  void complete_audio_requests(bool granted);

 private:
  friend std::vector<std::shared_ptr<const Screen>> screens();
  friend uint64_t add_will_enter_full_screen_observer(FullScreenObserver);
  friend void remove_observer(uint64_t);
  friend Point mouse_location();
  friend std::optional<Point> create_event_location();
  friend int display_move_cursor_to_point(uint32_t, Point);
  friend int associate_mouse_and_cursor_position(bool);
  friend uint64_t add_local_monitor(uint64_t, MonitorHandler);
  friend void remove_monitor(uint64_t);
  friend void activate_ignoring_other_apps(bool);
  friend void terminate(const void*);
  friend AudioAuthorization audio_authorization_status();
  friend void request_audio_access(std::function<void(bool)>);

  struct LiveMonitor {
    uint64_t token;
    uint64_t mask;
    std::shared_ptr<MonitorHandler> handler;
  };

  mutable std::mutex mu_;
  uint64_t next_token_ = 1;
  std::vector<std::shared_ptr<const Screen>> screens_;
  std::vector<std::pair<uint64_t, std::shared_ptr<FullScreenObserver>>> observers_;
  Point mouse_;
  std::optional<Point> event_location_;
  std::vector<CursorMove> moves_;
  std::deque<int> association_results_;
  std::vector<Association> associations_;
  bool associated_ = true;
  bool fail_monitor_ = false;
  std::vector<LiveMonitor> monitors_;
  std::vector<uint64_t> removed_;
  std::vector<std::string> app_calls_;
  const void* terminate_sender_ = nullptr;
  bool terminate_requested_ = false;
  AudioAuthorization audio_ = AudioAuthorization::NotDetermined;
  std::vector<std::function<void(bool)>> audio_requests_;
};

}  // namespace sys::ws
