// The corrector: improves each closed segment's text with a local language
// model before it is typed (spelling, merged words, punctuation, capitals).
//
// The model runs in llama.cpp's `llama-server`, started as a child process on
// the loopback interface and asked over HTTP. Without a model, or without the
// program, the text passes through unchanged. A bad answer never costs the
// user the segment: it gives back the uncorrected text.
//
//   auto corrector = AnyCorrector::from_path(model, "tr");   // spawns the server
//   auto text = corrector->correct("merhaba dunya");          // "Merhaba dünya."
//   // dropping the corrector kills and reaps the server
//
// The server belongs to this run of the program: it is a tied child (the
// kernel ends it with us, process::end_tied_children() at an orderly exit),
// and only a listener that is our own child is ever spoken to. A port that
// another program holds fails the start, and the text then passes through.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/http.h"
#include "core/pipeline.h"
#include "core/process.h"

namespace vellora::corrector {

class StderrDrain;

// How long spawn waits and how long each request may take. The defaults are
// the system's; tests shorten them.
struct Timing {
  std::chrono::milliseconds ready_pause{300};
  std::chrono::seconds ready_limit{90};
  std::chrono::milliseconds request_timeout{120'000};
};

// A running llama-server and the client that talks to it. Move-only;
// destroying it kills the server and reaps it.
class LlamaServerCorrector {
 public:
  // Starts `server` on 127.0.0.1:`port` with `model` and waits until it is
  // the one listening there and its health check answers 2xx. A port that
  // something else listens on fails with port_taken_message(port).
  static Result<LlamaServerCorrector> spawn(const std::filesystem::path& server, const std::filesystem::path& model,
                                            std::string_view language, std::uint16_t port, Timing timing = {});

  LlamaServerCorrector(LlamaServerCorrector&&) noexcept;
  LlamaServerCorrector& operator=(LlamaServerCorrector&&) noexcept;
  LlamaServerCorrector(const LlamaServerCorrector&) = delete;
  LlamaServerCorrector& operator=(const LlamaServerCorrector&) = delete;
  ~LlamaServerCorrector();

  // The corrected text, or `text` itself when the answer is empty, too long
  // or repeats the prompt. Errors: the request failed, a non-2xx status, a
  // body that is not JSON.
  Result<std::string> correct(std::string_view text);

  pid_t pid() const { return child_.pid(); }
  const std::string& base_url() const { return base_url_; }
  const std::string& language() const { return language_; }

 private:
  LlamaServerCorrector(process::Child child, std::unique_ptr<StderrDrain> drain, http::Client client,
                       std::uint16_t port, std::string base_url, std::string language);
  void stop() noexcept;
  // Whether a request would reach our own server: not when it has ended,
  // nor when another program listens on its port.
  Status check_own_server();

  process::Child child_;
  // Reads the server's standard error all along, so that a chatty server
  // never blocks on a full pipe.
  std::unique_ptr<StderrDrain> drain_;
  http::Client client_;
  std::uint16_t port_;
  std::string base_url_;
  std::string language_;
};

// The corrector the pipeline uses: a llama-server, or passing text through.
class AnyCorrector {
 public:
  struct Passthrough {};
  using Variant = std::variant<LlamaServerCorrector, Passthrough>;

  AnyCorrector(LlamaServerCorrector server) : value_(std::move(server)) {}
  AnyCorrector(Passthrough) : value_(Passthrough{}) {}

  // corrector::build_corrector with the same arguments.
  static Result<AnyCorrector> from_path(const std::optional<std::filesystem::path>& model, std::string_view language);

  Result<std::string> correct(std::string_view text);

  bool is_passthrough() const { return std::holds_alternative<Passthrough>(value_); }
  // The server behind it; null for Passthrough.
  LlamaServerCorrector* llama_server() { return std::get_if<LlamaServerCorrector>(&value_); }

 private:
  Variant value_;
};

// The llama-server program: $VELLORA_LLAMA_SERVER when it names an existing
// path, else the first existing of the places it is bundled or built in,
// relative to the working directory.
std::optional<std::filesystem::path> find_llama_server();

// The JSON body of the chat request that corrects `text`, with the system
// prompt of `language` ("en", else Turkish).
std::string request_body(std::string_view text, std::string_view language);

// The start-up error when another program listens on 127.0.0.1:`port`.
std::string port_taken_message(std::uint16_t port);

// No model: Passthrough. No program, or port 8091 held by another program:
// Passthrough and a line on standard error (the latter also in the log).
// Otherwise a llama-server on port 8091 (its start-up error returned).
Result<AnyCorrector> build_corrector(const std::optional<std::filesystem::path>& model, std::string_view language);

// Where the corrector's notes go besides standard error: the application's
// log, set once at start-up. Nothing by default.
void set_log(std::function<void(std::string_view)> log);

}  // namespace vellora::corrector

namespace vellora {
using corrector::AnyCorrector;
using corrector::LlamaServerCorrector;

static_assert(pipeline::Corrector<AnyCorrector>);
static_assert(std::is_nothrow_move_constructible_v<AnyCorrector>);
static_assert(!std::is_copy_constructible_v<AnyCorrector>);
}  // namespace vellora
