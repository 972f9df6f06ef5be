#include "src/ipc/runtime.h"

namespace libquendrix::ipc {

namespace {
thread_local Runtime* t_current = nullptr;
}

Runtime::Runtime() = default;

Runtime::~Runtime() {
  // Blocking work runs to its end; its completions land on the stopped
  // io_context and are dropped with it.
  pool_.join();
}

Runtime* Runtime::current() { return t_current; }

void Runtime::run() {
  Runtime* outer = t_current;
  t_current = this;
  io_.restart();
  io_.run();
  t_current = outer;
}

}  // namespace libquendrix::ipc
