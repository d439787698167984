// The corrector with the real llama-server and the generated test model:
//  - spawn to ready: from LlamaServerCorrector::spawn until its health check
//    answers 2xx (the model's load included);
//  - the time one correct() call adds over the server's own answer time,
//    measured as a plain POST of the same request body on a kept-alive
//    connection, alternating with correct() calls; the time the server
//    reports for its own work is printed beside it. On a busy machine the
//    server's time varies by more than the difference, so the CPU time the
//    calling thread spends inside correct() (request body, libcurl, reading
//    the answer) is printed too: it does not depend on the server.
// The model's answer is one end-of-text token, so the server's work is a
// prompt evaluation that its cache mostly spares after the first request.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "core/http.h"
#include "engine/corrector.h"
#include "support/llama_server.h"

using namespace vellora;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

double thread_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  const int spawns = quick ? 1 : 5;
  const int rounds = quick ? 3 : 50;
  const fs::path server = testing_support::llama_server_path();
  const fs::path model = testing_support::llama_test_model_path();
  const std::string text = "merhaba dunya bugun hava cok guzel disari cikalim mi";

  std::vector<double> ready_ms;
  std::vector<double> correct_ms, correct_cpu_ms, raw_ms, server_ms;
  for (int s = 0; s < spawns; ++s) {
    const std::uint16_t port = testing_support::free_loopback_port();
    const auto start = bench::Clock::now();
    auto corrector = corrector::LlamaServerCorrector::spawn(server, model, "tr", port);
    if (!corrector) {
      fmt::print(stderr, "spawn failed: {:#}\n", corrector.error());
      return 1;
    }
    ready_ms.push_back(bench::micros_since(start) / 1000.0);
    if (s > 0) continue;

    auto client = http::Client::create();
    if (!client) {
      fmt::print(stderr, "client: {:#}\n", client.error());
      return 1;
    }
    const std::string url = corrector->base_url() + "/v1/chat/completions";
    const std::string body = vellora::corrector::request_body(text, "tr");
    // One of each first, so that both run against a warm prompt cache.
    (void)corrector->correct(text);
    (void)client->post(url, "application/json", body);
    for (int r = 0; r < rounds; ++r) {
      auto t0 = bench::Clock::now();
      const double cpu0 = thread_cpu_ms();
      auto corrected = corrector->correct(text);
      correct_cpu_ms.push_back(thread_cpu_ms() - cpu0);
      correct_ms.push_back(bench::micros_since(t0) / 1000.0);
      if (!corrected) {
        fmt::print(stderr, "correct failed: {:#}\n", corrected.error());
        return 1;
      }
      t0 = bench::Clock::now();
      auto raw = client->post(url, "application/json", body);
      raw_ms.push_back(bench::micros_since(t0) / 1000.0);
      if (!raw || !raw->success()) {
        fmt::print(stderr, "plain request failed\n");
        return 1;
      }
      const json reply = json::parse(raw->body, nullptr, false);
      if (reply.contains("timings")) {
        server_ms.push_back(reply["timings"].value("prompt_ms", 0.0) + reply["timings"].value("predicted_ms", 0.0));
      }
    }
  }

  fmt::print("corrector with llama-server ({} start{}, {} corrections{})\n", spawns, spawns == 1 ? "" : "s", rounds,
             quick ? ", quick" : "");
  fmt::print("  spawn to ready:             median {:8.1f} ms  (min {:.1f}, max {:.1f})\n", bench::median(ready_ms),
             *std::min_element(ready_ms.begin(), ready_ms.end()), *std::max_element(ready_ms.begin(), ready_ms.end()));
  fmt::print("  correct() call:             median {:8.2f} ms\n", bench::median(correct_ms));
  fmt::print("  same request, plain POST:   median {:8.2f} ms\n", bench::median(raw_ms));
  fmt::print("  added by correct() over the plain POST:     {:.2f} ms\n", bench::median(correct_ms) - bench::median(raw_ms));
  if (!server_ms.empty()) {  // older servers report no timings
    fmt::print("  server's reported work:     median {:8.2f} ms\n", bench::median(server_ms));
    fmt::print("  added by correct() over the server's work:  {:.2f} ms\n", bench::median(correct_ms) - bench::median(server_ms));
  }
  fmt::print("  CPU time of the calling thread in correct(): median {:.3f} ms\n", bench::median(correct_cpu_ms));
  return 0;
}
