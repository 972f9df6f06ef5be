// The GLib thread: the loop, the hand-overs of work to it, the registry of
// connections, the live wires and the tick that drives usrsctp's timers.
#include "libs/pvk_common/webrtc/native/stack_core.h"

#include <thread>

#include "libs/sys/thread_name.h"

namespace pvk_common::webrtc::native::internal {

namespace {

// ---- hand-overs through GLib ----

// GLib is not built for ThreadSanitizer, which so cannot see the lock by which
// a job posted to the loop reaches the loop's thread. Under it, `handed_over`
// (before the job goes to GLib) and `taken_over` (when it runs or is freed)
// show the hand-over; in other builds they do nothing.
#if defined(__SANITIZE_THREAD__)
#define QX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QX_THREAD_SANITIZER 1
#endif
#endif
#ifdef QX_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
void handed_over(void* data) { __tsan_release(data); }
void taken_over(void* data) { __tsan_acquire(data); }
#else
void handed_over(void*) {}
void taken_over(void*) {}
#endif

gboolean on_tick(gpointer);

}  // namespace

Result<Loop*> Loop::instance() {
  static std::once_flag once;
  static Result<Loop*> result = Error("WebRTC stack not initialised");
  std::call_once(once, [] {
    auto* loop = new Loop();
    if (!loop->ssl_ctx_) {
      result = Error("DTLS context could not be made");
      return;
    }
    result = loop;
  });
  return result;
}

void Loop::post(std::function<void()> job) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  attach(source, std::move(job));
}

void Loop::post_after(unsigned delay_ms, std::function<void()> job) {
  attach(g_timeout_source_new(delay_ms), std::move(job));
}

Loop::Loop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  ssl_ctx_ = make_ssl_ctx();
  ssl_index_ = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  std::thread([this] {
    sys::set_current_thread_name("webrtc-glib");
    g_main_context_push_thread_default(context_);
    start_sctp();
    GSource* tick = g_timeout_source_new(kTickMs);
    g_source_set_callback(tick, &on_tick, nullptr, nullptr);
    g_source_attach(tick, context_);
    g_source_unref(tick);
    g_main_loop_run(loop_);
  }).detach();
}

void Loop::attach(GSource* source, std::function<void()> job) {
  auto* heap = new std::function<void()>(std::move(job));
  handed_over(heap);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        taken_over(data);
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap,
      [](gpointer data) {
        taken_over(data);
        delete static_cast<std::function<void()>*>(data);
      });
  g_source_attach(source, context_);
  g_source_unref(source);
}

// The connections by id, on the GLib thread: a late callback for a connection
// that is gone finds nothing and is dropped.
std::unordered_map<uint32_t, std::weak_ptr<PcCore>>& registry() {
  static auto* map = new std::unordered_map<uint32_t, std::weak_ptr<PcCore>>();
  return *map;
}

std::shared_ptr<PcCore> find(uint32_t id) {
  auto& map = registry();
  auto it = map.find(id);
  return it == map.end() ? nullptr : it->second.lock();
}

void release_wire(Wire* wire) {
  registry().erase(wire->id);
  if (wire->sock) usrsctp_close(wire->sock);
  if (wire->address_registered) usrsctp_deregister_address(reinterpret_cast<void*>(uintptr_t(wire->id)));
  if (wire->ssl) SSL_free(wire->ssl);
  if (wire->agent) {
    // Ends TURN allocations and refreshes before the agent goes (the task
    // keeps the agent until it is done).
    nice_agent_close_async(wire->agent, [](GObject*, GAsyncResult*, gpointer) {}, nullptr);
    g_object_unref(wire->agent);
  }
  delete wire;
  LiveWires::get().remove();
}

namespace {

gboolean on_tick(gpointer) {
  static int64_t last = g_get_monotonic_time();
  const int64_t now = g_get_monotonic_time();
  const auto elapsed = uint32_t((now - last) / 1000);
  if (elapsed) {
    usrsctp_handle_timers(elapsed);
    last += int64_t(elapsed) * 1000;
  }
  std::vector<std::shared_ptr<PcCore>> live;
  live.reserve(registry().size());
  for (auto& [id, weak] : registry())
    if (auto pc = weak.lock()) live.push_back(std::move(pc));
  for (auto& pc : live) pc->g_tick(now);
  return G_SOURCE_CONTINUE;
}

}  // namespace

}  // namespace pvk_common::webrtc::native::internal
