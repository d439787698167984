// Typing speed into a focused window: a 500-character mixed text (ASCII,
// Turkish, accented Latin, €, CJK) typed with injector::type_text into a
// terminal on a private Xvfb, timed from the call until the last byte has
// arrived. Target: at least 300 characters per second, nothing lost or
// swapped.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/text.h"
#include "shell/injector.h"
#include "support/scoped_env.h"
#include "support/typing_target.h"
#include "support/xvfb_server.h"

using namespace vellora;

namespace {

// Exactly `chars` code points of dictation-like mixed text.
std::string mixed_text(std::size_t chars) {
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

struct Figures {
  std::vector<double> rates;
  int exact = 0;
};

// Types the text `runs` times into the target, each time from the call
// until the last byte has arrived.
Result<Figures> measure(testing_support::TypingTarget& target, const std::string& text, int runs) {
  const std::string expected = " " + text;  // type_text puts one space in front
  const double chars = static_cast<double>(text::count_chars(expected));
  Figures f;
  for (int run = 0; run < runs; ++run) {
    target.clear();
    if (auto focused = target.focus(); !focused) return fail(focused.error());
    const auto start = bench::Clock::now();
    if (auto typed = injector::type_text(text); !typed) return fail(typed.error());
    while (target.text().size() < expected.size() && bench::micros_since(start) < 10e6) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double seconds = bench::micros_since(start) / 1e6;
    if (target.wait_for_text(expected.size(), std::chrono::milliseconds(0)) == expected) ++f.exact;
    f.rates.push_back(chars / seconds);
  }
  std::sort(f.rates.begin(), f.rates.end());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  const int runs = quick ? 2 : 10;
  const std::size_t chars = 500;
  const std::string text = mixed_text(chars);

  auto xvfb = testing_support::XvfbServer::start();
  if (!xvfb) {
    std::fprintf(stderr, "typing: %s\n", xvfb.error().long_form().c_str());
    return 1;
  }
  testing_support::ScopedEnv display("DISPLAY", (*xvfb)->display());

  // A terminal (takes no pings: pauses around key rebinding) and, when the
  // tests are built, a GTK entry (answers pings).
  const std::string gtk_entry = std::string(VELLORA_BINARY_DIR) + "/tests/platform/gtk_entry_target";
  bool all_exact = true;
  for (const bool gtk : {false, true}) {
    if (gtk && ::access(gtk_entry.c_str(), X_OK) != 0) continue;
    auto target = gtk ? testing_support::TypingTarget::start_program((*xvfb)->display(), gtk_entry)
                      : testing_support::TypingTarget::start((*xvfb)->display());
    auto figures = target ? measure(**target, text, runs) : Result<Figures>(fail(target.error()));
    if (!figures) {
      std::fprintf(stderr, "typing: %s\n", figures.error().long_form().c_str());
      return 1;
    }
    const auto& r = figures->rates;
    std::printf("typing into %-9s %zu-character mixed text, %d runs: median %.0f chars/s (slowest %.0f, fastest %.0f); "
                "exact %d of %d\n",
                gtk ? "GTK entry:" : "xterm:", chars, runs, r[r.size() / 2], r.front(), r.back(), figures->exact, runs);
    all_exact = all_exact && figures->exact == runs;
  }
  return all_exact ? 0 : 1;
}
