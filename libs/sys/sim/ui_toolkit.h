// The UI toolkit that hosts the product's interface: view controllers with
// plugin registrars, method channels on a binary messenger with the standard
// codec's values, and the multi-window plugin's sub-windows.
//
// A simulation: the interface side is played by tests, which invoke methods on
// a channel and read the replies, read what the host sent, read which plugins
// a controller registered, and open sub-windows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libs/sys/sim/window_system.h"

namespace sys::ui {

// A value of the standard method codec: nil, Boolean, integer, floating-point
// number, string, list, or map with string keys.
class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}

  bool is_nil() const { return std::holds_alternative<std::monostate>(v_); }
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const int64_t* as_int() const { return std::get_if<int64_t>(&v_); }
  const double* as_double() const { return std::get_if<double>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const List* as_list() const { return std::get_if<List>(&v_); }
  const Map* as_map() const { return std::get_if<Map>(&v_); }

  bool operator==(const Value& o) const { return v_ == o.v_; }
  // A readable form for test messages: nil, true, 5, 5.0, "s", [..], {..}.
  std::string to_string() const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, List, Map> v_;
};

// Prints values in test failure messages.
void PrintTo(const Value& v, std::ostream* os);

struct MethodCall {
  std::string method;
  Value arguments;
};

// The answer to a method call: a result value, or "not implemented", or an
// error with a code.
struct Reply {
  enum class Kind { Success, NotImplemented, Error };
  Kind kind = Kind::Success;
  Value value;
  std::string error_code;
  static Reply success(Value v) { return {Kind::Success, std::move(v), {}}; }
  static Reply not_implemented() { return {Kind::NotImplemented, {}, {}}; }
};

using ResultCallback = std::function<void(Reply)>;
using MethodCallHandler = std::function<void(const MethodCall& call, ResultCallback result)>;

// The answer a test waits for: empty until the handler answers.
class PendingReply {
 public:
  std::optional<Reply> reply() const;
  // How many times the handler answered (more than once is a fault).
  int answers() const;
  void set(Reply r);

 private:
  mutable std::mutex mu_;
  std::optional<Reply> reply_;
  int answers_ = 0;
};

// The binary messenger of one interface engine: a handler per channel name.
class Messenger {
 public:
  void set_handler(const std::string& channel, MethodCallHandler handler);
  bool has_handler(const std::string& channel) const;

  // The interface calls `method` on `channel`; the handler runs on the calling
  // thread. With no handler the call is answered "not implemented".
  std::shared_ptr<PendingReply> invoke(const std::string& channel, const std::string& method, Value arguments = {});

  // The host calls the interface (no result expected); recorded.
  struct Sent {
    std::string channel;
    std::string method;
    Value arguments;
  };
  void send(const std::string& channel, const std::string& method, Value arguments);
  std::vector<Sent> sent() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<MethodCallHandler>> handlers_;
  std::vector<Sent> sent_;
};

// A named channel on a messenger. It does not own the messenger.
class MethodChannel {
 public:
  MethodChannel(std::string name, std::weak_ptr<Messenger> messenger);
  const std::string& name() const { return name_; }
  void set_method_call_handler(MethodCallHandler handler);
  void invoke_method(const std::string& method, Value arguments);

 private:
  std::string name_;
  std::weak_ptr<Messenger> messenger_;
};

class ViewController;

// What a plugin registers with: the controller's messenger and view.
class Registrar {
 public:
  Registrar(std::string key, std::weak_ptr<ViewController> controller, std::shared_ptr<Messenger> messenger);
  const std::string& key() const { return key_; }
  std::shared_ptr<Messenger> messenger() const { return messenger_; }
  // The window of the controller's view; null without view or window.
  std::shared_ptr<ws::Window> view_window() const;

 private:
  std::string key_;
  std::weak_ptr<ViewController> controller_;
  std::shared_ptr<Messenger> messenger_;
};

// A view controller hosting the interface. Created with std::make_shared.
class ViewController : public std::enable_shared_from_this<ViewController> {
 public:
  ViewController();
  std::shared_ptr<Messenger> messenger() const { return messenger_; }
  // The registrar for a plugin key (the same one for the same key).
  std::shared_ptr<Registrar> registrar(const std::string& key);
  // Registers the plugin class `class_name` with the registrar of that key.
  void register_plugin(const std::string& class_name);
  std::vector<std::string> registered_plugins() const;

  // Whether the controller has a view (tests may take it away).
  bool has_view() const;
  void set_has_view(bool has);
  std::shared_ptr<ws::Window> window() const;
  // Called by the window that shows the controller's view.
  void attach_to_window(std::weak_ptr<ws::Window> window);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Messenger> messenger_;
  std::map<std::string, std::shared_ptr<Registrar>> registrars_;
  std::vector<std::string> plugins_;
  bool has_view_ = true;
  std::weak_ptr<ws::Window> window_;
};

// The multi-window plugin's hook for new sub-windows.
using WindowCreatedCallback = std::function<void(const std::shared_ptr<ViewController>& controller)>;
void set_on_window_created_callback(WindowCreatedCallback callback);

class Simulator {
 public:
  static Simulator& instance();
  // No callback, no sub-windows.
  void reset();
  // The multi-window plugin opens a sub-window with its own controller and
  // calls the window-created callback with it (on the calling thread).
  std::shared_ptr<ViewController> create_sub_window();
  bool has_window_created_callback() const;

 private:
  friend void set_on_window_created_callback(WindowCreatedCallback);
  mutable std::mutex mu_;
  std::shared_ptr<WindowCreatedCallback> callback_;
  std::vector<std::shared_ptr<ws::Window>> sub_windows_;
};

}  // namespace sys::ui
