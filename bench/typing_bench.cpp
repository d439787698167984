// Typing speed and exactness into focused windows on a private Xvfb: an
// xterm (answers no pings), a GTK entry, a Qt editor and a Chromium textarea
// (these answer pings), each typed into with injector::type_text and timed
// from the call until the last byte has arrived. Per program:
//   - a 500-character dictation-like text (ASCII, Turkish, accented Latin,
//     €, CJK; 31 characters off the keymap, fewer than the places to bind);
//   - a five-script text with 113 characters off the keymap, which has to
//     rebind places several times per call; with the mapping-change requests
//     per call;
//   - the same with the receiving program stopped (SIGSTOP) for 300 ms from
//     20 ms after the call starts, and for 2.5 s from when the first text
//     arrives (programs that answer pings);
//   - on the two-group layout "us,ru": a Russian paragraph (every letter in
//     the second group, typed with the user's own keys), also with the
//     program stopped for 1 s from 20 ms into the call, and the five-script
//     text, whose letters off both groups have places in each group;
//   - "us,ru" with the second group locked, each call after a key of the
//     user's own keyboard (as the hot-key is pressed): a Russian paragraph
//     that begins in lowercase and binds the Esperanto letters no group has;
//   - a short text on "us", each call after a key of the user's keyboard, so
//     that every call hands the core keyboard back to it: what a call costs
//     beyond its keys.
// Target: at least 300 characters per second, nothing lost or swapped.
// `--busy` keeps every processor busy meanwhile; `--quick` runs each text
// once and leaves the stops and Chromium out.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/text.h"
#include "platform/keyboard.h"
#include "shell/injector.h"
#include "support/scoped_env.h"
#include "support/typing_target.h"
#include "support/typing_texts.h"
#include "support/x11_keyboard.h"
#include "support/xvfb_server.h"

using namespace vellora;
using namespace std::chrono_literals;
using testing_support::TypingTarget;

namespace {

// Exactly `chars` code points of dictation-like mixed text.
std::string dictation_text(std::size_t chars) {
  const std::string pieces[] = {
      "Toplantı yarın saat 10:30'da başlıyor; ",
      "ÇĞİÖŞÜ çğıöşü harfleri doğru yazılmalı. ",
      "The café's naïve façade costs 1.250 € — ",
      "東京で会議があります。",
      "Müşteri \"öneri\" dedi, biz de kabul ettik! ",
      "Ångström, Øresund, señor, Straße. ",
  };
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; count < chars; ++i) {
    const std::string& piece = pieces[i % std::size(pieces)];
    std::size_t pos = 0;
    while (pos < piece.size() && count < chars) {
      const std::size_t start = pos;
      text::decode_utf8(piece, pos);
      out.append(piece, start, pos - start);
      ++count;
    }
  }
  return out;
}

struct Program {
  const char* name;
  bool answers_pings;
  std::function<Result<std::unique_ptr<TypingTarget>>(const std::string& display)> start;
};

// The receiving program stopped for a while during each call.
struct Stop {
  enum class From { Start, FirstText } from;
  std::chrono::milliseconds length;
};

struct Row {
  const char* label;
  const std::string* text;
  std::optional<Stop> stop;
  const char* layout = "us";  // as setxkbmap -layout takes it
  int locked_group = 0;
  bool after_users_key = false;  // a key of the user's keyboard before each call
};

struct Figures {
  std::vector<double> rates;
  std::vector<double> millis;  // per call
  std::vector<double> requests;  // mapping changes per call
  int exact = 0;
};

// Types the text `runs` times into the target, each time from the call
// until the last byte has arrived. Every run of a stopped row starts
// without bindings, as the first call of a dictation does.
Result<Figures> measure(const std::string& display, TypingTarget& target, testing_support::MappingChanges& changes,
                        const Row& row, int runs) {
  const std::string expected = " " + *row.text;  // type_text puts one space in front
  const double chars = static_cast<double>(text::count_chars(expected));
  Figures f;
  platform::give_back_bound_keys();
  for (int run = 0; run < runs; ++run) {
    if (row.stop) platform::give_back_bound_keys();
    target.clear();
    if (auto focused = target.focus(); !focused) return fail(focused.error());
    // The hot-key's Shift, from the user's own keyboard.
    if (row.after_users_key) {
      if (auto pressed = testing_support::press_users_key(display, 50); !pressed) return fail(pressed.error());
    }
    (void)changes.take();
    const auto start = bench::Clock::now();
    {
      std::optional<testing_support::ProcessPause> pause;
      if (row.stop) {
        const auto moment = row.stop->from == Stop::From::Start
                                ? std::function<void()>([] { std::this_thread::sleep_for(20ms); })
                                : std::function<void()>([&] {
                                    while (target.text().empty() && bench::micros_since(start) < 10e6) {
                                      std::this_thread::sleep_for(1ms);
                                    }
                                  });
        pause.emplace(target.client_pid(), moment, row.stop->length);
      }
      if (auto typed = injector::type_text(*row.text); !typed) return fail(typed.error());
    }
    while (target.text().size() < expected.size() && bench::micros_since(start) < 20e6) {
      std::this_thread::sleep_for(1ms);
    }
    const double seconds = bench::micros_since(start) / 1e6;
    const std::string got = target.wait_for_text(expected.size(), 0ms);
    if (got == expected) {
      ++f.exact;
    } else if (f.exact == run) {
      std::fprintf(stderr, "typing: run %d received \"%s\"\n", run + 1, got.c_str());  // the first miss of a row
    }
    f.rates.push_back(chars / seconds);
    f.millis.push_back(seconds * 1e3);
    f.requests.push_back(changes.take());
  }
  return f;
}

// Keeps every processor busy until the object goes.
class BusyProcessors {
 public:
  BusyProcessors() {
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      threads_.emplace_back([this] {
        volatile unsigned long spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
      });
    }
  }
  ~BusyProcessors() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  bool busy = false;
  for (int i = 1; i < argc; ++i) busy = busy || std::strcmp(argv[i], "--busy") == 0;
  const int runs = quick ? 1 : 10;
  const std::size_t chars = 500;
  const std::string dictation = dictation_text(chars);
  const std::string short_text = "Hello, world.";

  auto xvfb = testing_support::XvfbServer::start();
  if (!xvfb) {
    std::fprintf(stderr, "typing: %s\n", xvfb.error().long_form().c_str());
    return 1;
  }
  const std::string display = (*xvfb)->display();
  testing_support::ScopedEnv display_env("DISPLAY", display);
  auto changes = testing_support::MappingChanges::watch(display);
  if (!changes) {
    std::fprintf(stderr, "typing: %s\n", changes.error().long_form().c_str());
    return 1;
  }

  // The GTK entry is built with the tests; the Qt editor needs PyQt5; the
  // Chromium textarea (slow to start, so not in --quick) Debian's chromium.
  const std::string gtk_entry = std::string(VELLORA_BINARY_DIR) + "/tests/platform/gtk_entry_target";
  const std::string programs_dir = std::string(VELLORA_SOURCE_DIR) + "/tests/platform/programs/";
  const std::string qt_editor = programs_dir + "qt_text_target.py";
  const std::string chromium = programs_dir + "chromium_text_target.py";
  std::vector<Program> programs = {{"xterm", false, [](const std::string& d) { return TypingTarget::start(d); }}};
  if (::access(gtk_entry.c_str(), X_OK) == 0) {
    programs.push_back({"GTK entry", true, [&](const std::string& d) { return TypingTarget::start_program(d, gtk_entry); }});
  }
  programs.push_back({"Qt editor", true, [&](const std::string& d) { return TypingTarget::start_program(d, qt_editor); }});
  if (!quick && ::access("/usr/lib/chromium/chromium", X_OK) == 0) {
    programs.push_back({"Chromium", true, [&](const std::string& d) { return TypingTarget::start_program(d, chromium); }});
  }

  std::vector<Row> rows = {
      {"500-char dictation text", &dictation, std::nullopt},
      {"five-script text", &testing_support::kFiveScriptText, std::nullopt},
  };
  if (!quick) {
    rows.push_back({"five-script, stopped 300 ms", &testing_support::kFiveScriptText, Stop{Stop::From::Start, 300ms}});
    rows.push_back(
        {"five-script, stopped 2.5 s", &testing_support::kFiveScriptText, Stop{Stop::From::FirstText, 2500ms}});
  }
  rows.push_back({"us,ru: Russian paragraph", &testing_support::kRussianParagraph, std::nullopt, "us,ru"});
  if (!quick) {
    rows.push_back(
        {"us,ru: Russian, stopped 1 s", &testing_support::kRussianParagraph, Stop{Stop::From::Start, 1000ms}, "us,ru"});
  }
  rows.push_back({"us,ru: five-script text", &testing_support::kFiveScriptText, std::nullopt, "us,ru"});
  rows.push_back(
      {"us,ru, group 2: Russian + eo", &testing_support::kRussianWithForeignLetters, std::nullopt, "us,ru", 1, true});
  rows.push_back({"short text after a user's key", &short_text, std::nullopt, "us", 0, true});

  std::optional<BusyProcessors> load;
  if (busy) load.emplace();
  bool all_exact = true;
  for (const Program& program : programs) {
    auto target = program.start(display);
    if (!target) {
      std::fprintf(stderr, "typing: %s: %s\n", program.name, target.error().long_form().c_str());
      return 1;
    }
    for (const Row& row : rows) {
      // A program that answers no pings is given a fixed time to catch up,
      // shorter than this stop.
      if (row.stop && row.stop->length > 1s && !program.answers_pings) continue;
      if (auto loaded = testing_support::run_x_tool(display, "setxkbmap", {"-layout", row.layout});
          !loaded || !loaded->status.success()) {
        std::fprintf(stderr, "typing: cannot load the layout %s\n", row.layout);
        return 1;
      }
      if (auto locked = testing_support::lock_keyboard_group(display, row.locked_group); !locked) {
        std::fprintf(stderr, "typing: %s\n", locked.error().long_form().c_str());
        return 1;
      }
      const int row_runs = row.stop ? std::max(1, runs / 2) : runs;
      auto figures = measure(display, **target, **changes, row, row_runs);
      if (!figures) {
        std::fprintf(stderr, "typing: %s: %s\n", program.name, figures.error().long_form().c_str());
        return 1;
      }
      auto& r = figures->rates;
      std::sort(r.begin(), r.end());
      std::printf("typing into %-10s %-30s %2d runs%s: median %5.0f chars/s (slowest %5.0f, fastest %5.0f), "
                  "%.1f ms a call; exact %d of %d; mapping changes per call: first %.0f, median %.0f\n",
                  program.name, (row.label + std::string(",")).c_str(), row_runs, busy ? " (busy)" : "",
                  bench::median(r), r.front(), r.back(), bench::median(figures->millis), figures->exact, row_runs,
                  figures->requests.front(), bench::median(figures->requests));
      std::fflush(stdout);
      all_exact = all_exact && figures->exact == row_runs;
    }
  }
  platform::give_back_bound_keys();
  return all_exact ? 0 : 1;
}
