// Panics: unrecoverable failures raised on a broken internal assumption.
//
// `panic()` captures a stack trace and throws `Panic`. Threads started with
// `spawn_thread` catch whatever escapes their body, hand it to the panic hook
// and end, like a thread that fails fatally; locks they held are marked
// broken on the way out (see locked.h). On the main thread an escaping panic
// reaches std::terminate, whose handler (installed by the log) reports it too.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <stop_token>
#include <string>
#include <thread>

namespace vellora {

struct PanicInfo {
  std::optional<std::string> message;  // none when the failure carried no text
  std::string location;                // "file:line", or empty when unknown
  std::optional<std::string> thread;   // none for a thread without a name
  std::string stack_trace;             // multi-line, captured where the panic was raised
};

class Panic : public std::exception {
 public:
  Panic(std::string message, std::source_location where);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::string& location() const { return location_; }
  const std::string& stack_trace() const { return stack_trace_; }

 private:
  std::string message_;
  std::string location_;
  std::string stack_trace_;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// The process's panic hook. The default one prints the panic to standard error.
using PanicHook = std::function<void(const PanicInfo&)>;
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// Runs the current hook.
void report_panic(const PanicInfo& info);

// Builds the report for an exception caught at a thread's edge (or in the
// terminate handler): a Panic keeps its own message, location and trace.
PanicInfo panic_info_from(std::exception_ptr error);

// The current stack, innermost frame first: "   0: function", followed by
// "             at file:line" where the debug information knows it.
std::string capture_stack_trace();

// The name given to the current thread by spawn_thread, if any.
std::optional<std::string> current_thread_name();

// Starts a named thread whose fatal failures are reported through the panic
// hook. The system thread gets the name too, cut to its first 15 bytes. A thread that cannot be created is itself a panic ("failed to spawn thread").
std::thread spawn_thread(std::string name, std::function<void()> body);

// Same, detached: nothing waits for it.
void spawn_detached(std::string name, std::function<void()> body);

// Same, for a thread that ends when asked: its body watches the stop token,
// and the owner's request_stop (or the jthread's destruction) asks.
std::jthread spawn_stoppable(std::string name, std::function<void(std::stop_token)> body);

}  // namespace vellora
