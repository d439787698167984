#include "core/panic.h"

#include "core/stderr_relay.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace vellora {
namespace {

thread_local std::optional<std::string> t_thread_name;

void default_hook(const PanicInfo& info) {
  fmt::print(stderr, "thread '{}' panicked at {}:\n{}\n", info.thread.value_or("<unnamed>"),
             info.location.empty() ? "?" : info.location, info.message.value_or("Box<dyn Any>"));
}

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
// Never destroyed: a detached thread may panic while the process exits.
PanicHook& hook_slot() {
  static auto* hook = new PanicHook(default_hook);
  return *hook;
}

std::string demangle(const char* symbol) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(symbol, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(symbol);
}

// Symbols, files and lines come from the program's own debug information
// (GCC's libbacktrace); the state is built once and kept for the run.
backtrace_state* symbol_state() {
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

struct TraceBuilder {
  backtrace_state* state;
  std::string text;
  int index = 0;
};

int add_frame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  auto* trace = static_cast<TraceBuilder*>(data);
  if (pc == static_cast<uintptr_t>(-1)) return 0;  // the unwinder's end marker
  std::string name;
  if (function != nullptr) {
    name = demangle(function);
  } else {
    // No debug information for this frame: the nearest symbol, if any.
    backtrace_syminfo(
        trace->state, pc,
        [](void* out, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
          if (symbol != nullptr) *static_cast<std::string*>(out) = demangle(symbol);
        },
        [](void*, const char*, int) {}, &name);
    if (name.empty()) name = fmt::format("{:#x}", pc);
  }
  trace->text += fmt::format("{:>4}: {}\n", trace->index++, name);
  if (file != nullptr) trace->text += fmt::format("             at {}:{}\n", file, line);
  return 0;
}

// "binary(mangled+0x1f) [0x…]" -> "binary(demangled+0x1f) [0x…]"
std::string demangle_frame(const char* frame) {
  std::string text = frame;
  auto open = text.find('(');
  auto plus = text.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return text;
  return text.substr(0, open + 1) + demangle(text.substr(open + 1, plus - open - 1).c_str()) + text.substr(plus);
}

}  // namespace

Panic::Panic(std::string message, std::source_location where)
    : message_(std::move(message)),
      location_(fmt::format("{}:{}", where.file_name(), where.line())),
      stack_trace_(capture_stack_trace()) {}

void panic(std::string message, std::source_location where) { throw Panic(std::move(message), where); }

PanicHook take_panic_hook() {
  std::lock_guard lock(hook_mutex());
  return hook_slot();
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = hook ? std::move(hook) : PanicHook(default_hook);
}

void report_panic(const PanicInfo& info) {
  PanicHook hook = take_panic_hook();
  try {
    hook(info);
  } catch (...) {
    // A failing hook must not turn one failure into two.
  }
  // The process may end right after a panic (std::_Exit, abort): its report
  // must be out first.
  stderr_relay::flush();
}

PanicInfo panic_info_from(std::exception_ptr error) {
  PanicInfo info;
  info.thread = current_thread_name();
  try {
    if (error) std::rethrow_exception(error);
  } catch (const Panic& p) {
    info.message = p.message();
    info.location = p.location();
    info.stack_trace = p.stack_trace();
    return info;
  } catch (const std::exception& e) {
    info.message = e.what();
  } catch (...) {
  }
  info.stack_trace = capture_stack_trace();
  return info;
}

// Not inlined, so that skipping one frame skips exactly this function.
[[gnu::noinline]] std::string capture_stack_trace() {
  // One frame per line, like "   3: vellora::Engine::load(...)" and, when the
  // debug information knows it, "             at src/engine/engine.cpp:42".
  if (backtrace_state* state = symbol_state()) {
    TraceBuilder trace{state, {}};
    backtrace_full(state, /*skip=*/1, add_frame, [](void*, const char*, int) {}, &trace);
    if (!trace.text.empty()) {
      trace.text.pop_back();
      return trace.text;
    }
  }
  // Without it, what the dynamic symbol table gives.
  void* frames[64];
  int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string trace;
  for (int i = 0; i < count; ++i) {
    trace += fmt::format("{:>4}: {}\n", i, symbols != nullptr ? demangle_frame(symbols[i]) : fmt::format("{}", frames[i]));
  }
  std::free(symbols);
  if (!trace.empty()) trace.pop_back();
  return trace;
}

std::optional<std::string> current_thread_name() { return t_thread_name; }

namespace {

// The kernel keeps 15 bytes of a thread's name.
std::string kernel_name(const std::string& name) { return name.substr(0, 15); }

// The start of every thread of ours: its name, then its body, whose fatal
// failure goes to the panic hook.
void run_named(const std::string& name, const std::function<void()>& body) {
  t_thread_name = name;
  try {
    body();
  } catch (...) {
    report_panic(panic_info_from(std::current_exception()));
  }
}

// Also for ps, top, debuggers and tests, from the moment the spawn returns.
template <class Thread>
Thread named(Thread thread, const std::string& name) {
  ::pthread_setname_np(thread.native_handle(), kernel_name(name).c_str());
  return thread;
}

}  // namespace

std::thread spawn_thread(std::string name, std::function<void()> body) {
  try {
    std::thread thread([name, body = std::move(body)] { run_named(name, body); });
    return named(std::move(thread), name);
  } catch (const std::system_error&) {
    panic("failed to spawn thread");
  }
}

std::jthread spawn_stoppable(std::string name, std::function<void(std::stop_token)> body) {
  try {
    std::jthread thread([name, body = std::move(body)](std::stop_token stop) {
      run_named(name, [&] { body(std::move(stop)); });
    });
    return named(std::move(thread), name);
  } catch (const std::system_error&) {
    panic("failed to spawn thread");
  }
}

void spawn_detached(std::string name, std::function<void()> body) {
  spawn_thread(std::move(name), std::move(body)).detach();
}

}  // namespace vellora
