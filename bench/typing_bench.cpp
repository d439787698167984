// Typing speed into a focused window: a 500-character mixed text (ASCII,
// Turkish, accented Latin, €, CJK) typed with injector::type_text into a
// terminal on a private Xvfb, timed from the call until the last byte has
// arrived. Target: at least 300 characters per second, nothing lost or
// swapped.
#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/text.h"
#include "platform/backend.h"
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

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::quick_mode(argc, argv);
  const int runs = quick ? 2 : 10;
  const std::size_t chars = 500;

  auto xvfb = testing_support::XvfbServer::start();
  if (!xvfb) {
    std::fprintf(stderr, "typing: %s\n", xvfb.error().long_form().c_str());
    return 1;
  }
  testing_support::ScopedEnv display("DISPLAY", (*xvfb)->display());
  auto target = testing_support::TypingTarget::start((*xvfb)->display());
  if (!target) {
    std::fprintf(stderr, "typing: %s\n", target.error().long_form().c_str());
    return 1;
  }
  platform::set_backend(platform::Backend::Linux);

  const std::string text = mixed_text(chars);
  const std::string expected = " " + text;  // type_text puts one space in front
  std::vector<double> rates;
  int exact = 0;
  for (int run = 0; run < runs; ++run) {
    (*target)->clear();
    if (auto focused = (*target)->focus(); !focused) {
      std::fprintf(stderr, "typing: %s\n", focused.error().long_form().c_str());
      return 1;
    }
    const auto start = bench::Clock::now();
    if (auto typed = injector::type_text(text); !typed) {
      std::fprintf(stderr, "typing: %s\n", typed.error().long_form().c_str());
      return 1;
    }
    // Until everything has arrived (or a generous limit).
    while ((*target)->text().size() < expected.size() && bench::micros_since(start) < 10e6) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double seconds = bench::micros_since(start) / 1e6;
    const std::string got = (*target)->wait_for_text(expected.size(), std::chrono::milliseconds(0));
    if (got == expected) ++exact;
    rates.push_back(static_cast<double>(chars + 1) / seconds);
  }
  std::sort(rates.begin(), rates.end());
  std::printf("typing: %zu-character mixed text, %d runs: median %.0f chars/s (slowest %.0f, fastest %.0f); "
              "exact %d of %d\n",
              chars, runs, rates[rates.size() / 2], rates.front(), rates.back(), exact, runs);
  return exact == runs ? 0 : 1;
}
