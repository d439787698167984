// A scripted stand-in for llama-server, started by tests in its place.
//
// It takes llama-server's arguments (-m MODEL --host HOST --port PORT -c N);
// MODEL names a JSON script that says how to behave (every key optional):
//
//   "args_file":   write the arguments, one per line
//   "pid_file":    write the process id
//   "log_file":    append one line per request: "GET /health 503", "POST /v1/chat/completions 200"
//   "requests_file": append the body of each chat request, one per line
//   "stderr":      text written to standard error at start
//   "stderr_file": a file whose bytes are written to standard error at start
//   "exit_code":   end at once (after "stderr") with this code
//   "raise":       end at once by this signal
//   "grandchild_pid_file": fork a process that keeps standard error open and
//                  sleeps; write its id there
//   "start_delay_ms": wait before listening (the port stays closed)
//   "health":      statuses for successive GET /health, the last one repeated (default [200])
//   "chat":        answers for successive POST /v1/chat/completions, the last one
//                  repeated; each {"status": 200, "body": "...", "delay_ms": 0,
//                  "echo": false (answer with the user message as content),
//                  "drop": false (end the process without answering),
//                  "cut_after": N (announce the whole body, send its first N
//                  bytes, wait "stall_ms" and close the connection),
//                  "stderr_bytes": 0 (write that much to standard error first)}
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {

std::mutex file_mutex;

void append_line(const json& script, const char* key, const std::string& line) {
  if (!script.contains(key)) return;
  std::lock_guard lock(file_mutex);
  std::ofstream out(script[key].get<std::string>(), std::ios::app);
  out << line << '\n';
}

void write_file(const json& script, const char* key, const std::string& text) {
  if (!script.contains(key)) return;
  std::ofstream out(script[key].get<std::string>());
  out << text;
}

// The n-th entry of a list, the last one once the list is used up.
const json& nth(const json& list, std::size_t n) { return list[std::min(n, list.size() - 1)]; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string model, host = "127.0.0.1";
  int port = 0;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-m") model = args[i + 1];
    if (args[i] == "--host") host = args[i + 1];
    if (args[i] == "--port") port = std::stoi(args[i + 1]);
  }
  json script;
  try {
    std::ifstream in(model);
    script = json::parse(in);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "llama_standin: cannot read script %s: %s\n", model.c_str(), e.what());
    return 2;
  }

  std::string arg_lines;
  for (const auto& a : args) arg_lines += a + "\n";
  write_file(script, "args_file", arg_lines);
  write_file(script, "pid_file", std::to_string(::getpid()));

  if (script.contains("stderr")) {
    const std::string text = script["stderr"].get<std::string>();
    (void)!::write(2, text.data(), text.size());
  }
  if (script.contains("stderr_file")) {
    std::ifstream in(script["stderr_file"].get<std::string>(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    (void)!::write(2, bytes.data(), bytes.size());
  }
  if (script.contains("grandchild_pid_file")) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::sleep(60);  // holds standard error open
      std::_Exit(0);
    }
    write_file(script, "grandchild_pid_file", std::to_string(pid));
  }
  if (script.contains("raise")) ::raise(script["raise"].get<int>());
  if (script.contains("exit_code")) return script["exit_code"].get<int>();

  if (script.contains("start_delay_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(script["start_delay_ms"].get<int>()));
  }

  const json health = script.value("health", json::array({200}));
  const json chat = script.value("chat", json::array({json::object()}));
  std::atomic<std::size_t> health_count{0}, chat_count{0};

  httplib::Server server;
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    const int status = nth(health, health_count++).get<int>();
    append_line(script, "log_file", "GET /health " + std::to_string(status));
    res.status = status;
    res.set_content(status == 200 ? R"({"status":"ok"})" : R"({"error":{"message":"Loading model"}})",
                    "application/json");
  });
  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    const json& answer = nth(chat, chat_count++);
    append_line(script, "requests_file", req.body);
    if (answer.value("drop", false)) std::_Exit(0);
    if (answer.contains("stderr_bytes")) {
      const std::string noise(answer["stderr_bytes"].get<std::size_t>(), '.');
      for (std::size_t done = 0; done < noise.size();) {
        const ssize_t n = ::write(2, noise.data() + done, noise.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    if (answer.contains("delay_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(answer["delay_ms"].get<int>()));
    }
    const int status = answer.value("status", 200);
    append_line(script, "log_file", "POST /v1/chat/completions " + std::to_string(status));
    res.status = status;
    if (answer.value("echo", false)) {
      const json request = json::parse(req.body);
      json reply;
      reply["choices"][0]["message"]["content"] = request["messages"][1]["content"];
      res.set_content(reply.dump(), "application/json");
    } else if (answer.contains("cut_after")) {
      const std::string body = answer.value("body", std::string(R"({"choices":[]})"));
      const std::size_t cut = std::min(answer["cut_after"].get<std::size_t>(), body.size());
      const auto stall = std::chrono::milliseconds(answer.value("stall_ms", 0));
      res.set_content_provider(body.size(), "application/json",
                               [body, cut, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset < cut) return sink.write(body.data() + offset, cut - offset);
                                 std::this_thread::sleep_for(stall);
                                 return false;  // the connection closes with the rest unsent
                               });
    } else {
      res.set_content(answer.value("body", std::string(R"({"choices":[]})")), "application/json");
    }
  });
  if (!server.listen(host.c_str(), port)) {
    std::fprintf(stderr, "llama_standin: cannot listen on %s:%d\n", host.c_str(), port);
    return 1;
  }
  return 0;
}
