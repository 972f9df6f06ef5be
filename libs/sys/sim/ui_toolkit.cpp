/*
 * Simulates a user-interface toolkit's method channels, plugin registrars and sub-windows. A call
 * into the program goes through Messenger::invoke to the channel's handler, whose answer lands in
 * a PendingReply, while calls going out through a MethodChannel are only recorded for reading
 * back. Each ViewController owns a messenger that its registrars share. Handlers and the
 * window-created callback are copied as shared pointers under a lock and called after it is
 * released, so they can call back into these objects and can be replaced while running.
 */
#include "libs/sys/sim/ui_toolkit.h"

#include <ostream>
#include <sstream>

#include "libs/sys/sim/sim_call_log.h"

namespace sys::ui {

// --- Value ---

std::string Value::to_string() const {
  struct Show {
    std::string operator()(std::monostate) const { return "nil"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      std::ostringstream os;
      os << d;
      std::string s = os.str();
      // Keeps a whole double distinct from an integer: 2.0 prints as "2" and becomes "2.0". Text
      // with a point, an exponent such as 1e+20, or an n as in inf and nan stays as it is.
      if (s.find_first_of(".en") == std::string::npos) s += ".0";
      return s;
    }
    std::string operator()(const std::string& s) const { return "\"" + s + "\""; }
    std::string operator()(const List& l) const {
      std::string s = "[";
      for (size_t i = 0; i < l.size(); ++i) s += (i ? ", " : "") + l[i].to_string();
      return s + "]";
    }
    std::string operator()(const Map& m) const {
      std::string s = "{";
      bool first = true;
      for (const auto& [k, v] : m) {
        s += (first ? "\"" : ", \"") + k + "\": " + v.to_string();
        first = false;
      }
      return s + "}";
    }
  };
  return std::visit(Show{}, v_);
}

// GoogleTest looks for a function of this name and signature to print a value in failure messages.
void PrintTo(const Value& v, std::ostream* os) { *os << v.to_string(); }

// --- PendingReply ---

std::optional<Reply> PendingReply::reply() const {
  std::lock_guard lock(mu_);
  return reply_;
}

int PendingReply::answers() const {
  std::lock_guard lock(mu_);
  return answers_;
}

void PendingReply::set(Reply r) {
  std::lock_guard lock(mu_);
  ++answers_;
  // The first reply stays, while answers_ counts later ones too, so a test can detect a handler
  // that answered twice.
  if (!reply_) reply_ = std::move(r);
}

// --- Messenger ---

void Messenger::set_handler(const std::string& channel, MethodCallHandler handler) {
  sim::record_call("set handler " + channel);
  std::lock_guard lock(mu_);
  // An empty handler removes the entry, after which invoke() answers the channel's calls with
  // not_implemented.
  if (handler)
    handlers_[channel] = std::make_shared<MethodCallHandler>(std::move(handler));
  else
    handlers_.erase(channel);
}

bool Messenger::has_handler(const std::string& channel) const {
  std::lock_guard lock(mu_);
  return handlers_.count(channel) != 0;
}

std::shared_ptr<PendingReply> Messenger::invoke(const std::string& channel, const std::string& method,
                                                Value arguments) {
  // The reply function shares ownership of this object, so a handler may keep it and answer after
  // invoke() has returned. Until then reply() is nullopt.
  auto pending = std::make_shared<PendingReply>();
  std::shared_ptr<MethodCallHandler> handler;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(channel);
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    pending->set(Reply::not_implemented());
    return pending;
  }
  (*handler)(MethodCall{method, std::move(arguments)}, [pending](Reply r) { pending->set(std::move(r)); });
  return pending;
}

// Runs no handler: handlers_ serves only calls made with invoke().
void Messenger::send(const std::string& channel, const std::string& method, Value arguments) {
  std::lock_guard lock(mu_);
  sent_.push_back({channel, method, std::move(arguments)});
}

std::vector<Messenger::Sent> Messenger::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

// --- MethodChannel ---

MethodChannel::MethodChannel(std::string name, std::weak_ptr<Messenger> messenger)
    : name_(std::move(name)), messenger_(std::move(messenger)) {}

// The channel does not keep its messenger alive; once the messenger is gone, this and
// invoke_method do nothing.
void MethodChannel::set_method_call_handler(MethodCallHandler handler) {
  if (auto m = messenger_.lock()) m->set_handler(name_, std::move(handler));
}

void MethodChannel::invoke_method(const std::string& method, Value arguments) {
  if (auto m = messenger_.lock()) m->send(name_, method, std::move(arguments));
}

// --- Registrar and ViewController ---

Registrar::Registrar(std::string key, std::weak_ptr<ViewController> controller, std::shared_ptr<Messenger> messenger)
    : key_(std::move(key)), controller_(std::move(controller)), messenger_(std::move(messenger)) {}

// Null when the controller is gone, has no view, or has no living window.
std::shared_ptr<ws::Window> Registrar::view_window() const {
  auto c = controller_.lock();
  if (!c || !c->has_view()) return nullptr;
  return c->window();
}

ViewController::ViewController() : messenger_(std::make_shared<Messenger>()) {}

std::shared_ptr<Registrar> ViewController::registrar(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& r = registrars_[key];
  // Created on first use and then reused, so one key gives one registrar per controller.
  // weak_from_this() yields an empty pointer unless a shared_ptr owns the controller, and
  // view_window() would then return null.
  if (!r) r = std::make_shared<Registrar>(key, weak_from_this(), messenger_);
  return r;
}

void ViewController::register_plugin(const std::string& class_name) {
  (void)registrar(class_name);
  // registrar() locks mu_ itself, so it is called before this method takes the lock. Registering
  // the same class again adds a second entry to plugins_.
  sim::record_call("register " + class_name);
  std::lock_guard lock(mu_);
  plugins_.push_back(class_name);
}

std::vector<std::string> ViewController::registered_plugins() const {
  std::lock_guard lock(mu_);
  return plugins_;
}

bool ViewController::has_view() const {
  std::lock_guard lock(mu_);
  return has_view_;
}

void ViewController::set_has_view(bool has) {
  std::lock_guard lock(mu_);
  has_view_ = has;
}

std::shared_ptr<ws::Window> ViewController::window() const {
  std::lock_guard lock(mu_);
  // The window is held weakly, so this gives null once it has been destroyed or if none was
  // attached.
  return window_.lock();
}

void ViewController::attach_to_window(std::weak_ptr<ws::Window> window) {
  std::lock_guard lock(mu_);
  window_ = std::move(window);
}

// --- Multi-window plugin ---

void set_on_window_created_callback(WindowCreatedCallback callback) {
  auto& s = Simulator::instance();
  std::lock_guard lock(s.mu_);
  // An empty callback is stored as a null pointer, not as a wrapped empty function, because
  // create_sub_window() and has_window_created_callback() test only the pointer.
  s.callback_ = callback ? std::make_shared<WindowCreatedCallback>(std::move(callback)) : nullptr;
}

Simulator& Simulator::instance() {
  static Simulator s;
  return s;
}

void Simulator::reset() {
  std::lock_guard lock(mu_);
  callback_.reset();
  sub_windows_.clear();
}

std::shared_ptr<ViewController> Simulator::create_sub_window() {
  auto screens = ws::screens();
  auto window = std::make_shared<ws::Window>(screens.empty() ? nullptr : screens.front());
  auto controller = std::make_shared<ViewController>();
  window->set_content_view_controller(controller);
  std::shared_ptr<WindowCreatedCallback> callback;
  {
    std::lock_guard lock(mu_);
    sub_windows_.push_back(window);
    callback = callback_;
  }
  // Called last, when the window already has its controller and is listed in sub_windows_. The
  // callback runs on the calling thread, before the controller is returned.
  if (callback) (*callback)(controller);
  return controller;
}

bool Simulator::has_window_created_callback() const {
  std::lock_guard lock(mu_);
  return callback_ != nullptr;
}

}  // namespace sys::ui
