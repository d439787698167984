#include "core/panic.h"

#include <cxxabi.h>
#include <execinfo.h>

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
PanicHook& hook_slot() {
  static PanicHook hook = default_hook;
  return hook;
}

// "binary(mangled+0x1f) [0x…]" -> "binary(demangled+0x1f) [0x…]"
std::string demangle_frame(const char* frame) {
  std::string text = frame;
  auto open = text.find('(');
  auto plus = text.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return text;
  std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                              std::free);
  if (status != 0 || !name) return text;
  return text.substr(0, open + 1) + name.get() + text.substr(plus);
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

std::string capture_stack_trace() {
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

std::thread spawn_thread(std::string name, std::function<void()> body) {
  try {
    return std::thread([name, body = std::move(body)]() mutable {
      t_thread_name = name;
      try {
        body();
      } catch (...) {
        report_panic(panic_info_from(std::current_exception()));
      }
    });
  } catch (const std::system_error&) {
    panic("failed to spawn thread");
  }
}

void spawn_detached(std::string name, std::function<void()> body) {
  spawn_thread(std::move(name), std::move(body)).detach();
}

}  // namespace vellora
