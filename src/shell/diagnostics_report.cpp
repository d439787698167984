/*
 * Builds a plain-text diagnostics report (version, OS version, chip, dictation flags, model files,
 * settings and the recent log lines), copies it to the clipboard and returns the log file's path.
 * models_summary lists the model data files in the models folder with their sizes, and label lines
 * up the field names. Every value is read afresh on each call.
 */
#include "shell/diagnostics_report.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/system_tools.h"
#include "shell/clipboard.h"
#include "shell/diagnostics.h"
#include "shell/models.h"
#include "shell/settings.h"
#include "shell/state_flags.h"

namespace vellora::diagnostics {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRule = "=============================";

// "Sürüm" -> "Sürüm          : ": padded to 15 characters (not bytes).
std::string label(std::string_view name) {
  std::string out(name);
  // "Çip" is 3 characters but 4 bytes, so 12 spaces follow it; a name of 15 characters or more
  // gets none and is not cut.
  for (std::size_t n = text::count_chars(name); n < 15; ++n) out += ' ';
  out += ": ";
  return out;
}

std::string os_version() {
  auto output = platform::run_tool("sw_vers", {"-productVersion"});
  // Only a failure to run sw_vers gives "?"; the exit status is not looked at.
  if (!output) return "?";
  return std::string(text::trim(text::to_valid_utf8(output->out)));
}

const char* yes_no(bool value) { return value ? "true" : "false"; }

std::string settings_line(const Settings& s) {
  return fmt::format(
      "ui_lang={} speech_lang={} theme={} keep_models={} inject={} clipboard={} autostart={} stt={} llm={} hotkey={}",
      s.ui_lang, s.lang, s.theme, yes_no(s.keep_models), yes_no(s.inject_enabled), yes_no(s.copy_to_clipboard),
      yes_no(s.autostart), s.stt_model.empty() ? std::string("(yok)") : s.stt_model, s.llm_model, s.hotkey);
}

}  // namespace

std::string models_summary() {
  std::error_code ec;
  fs::directory_iterator it(models::models_dir(), ec);
  if (ec) return "(model dizini yok)";

  std::vector<std::string> items;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while stepping ends the listing with whatever was gathered so far, instead of
    // failing the report.
    if (ec) break;
    if (!models::is_model_data(it->path())) continue;
    const fs::path name = it->path().filename();
    std::error_code size_ec;
    const std::uintmax_t size = fs::file_size(it->path(), size_ec);
    // Sizes are whole MiB rounded down: 1572864 bytes >> 20 gives 1, and an unreadable size shows
    // 0 MB.
    const std::uintmax_t mb = size_ec ? 0 : size >> 20;
    items.push_back(fmt::format("{} ({} MB)", text::to_valid_utf8(name.string()), mb));
  }
  if (items.empty()) return "(model yok)";
  // Sorting makes the list independent of the directory's order.
  std::sort(items.begin(), items.end());
  return text::join(items, ", ");
}

std::string copy_diagnostics() {
  const models::DeviceInfo device = models::device();
  // The ring is read before this call logs its own line, so the report never contains its "copied"
  // entry.
  const std::vector<std::string> lines = recent_logs();
  const std::string os = os_version();
  const bool recording = state_flags::RECORDING().load();
  const bool loading = state_flags::LOADING().load();
  const std::string summary = models_summary();
  const Settings settings = settings::load();

  const std::vector<std::string> report = {
      "Vellora AI — Tanılama Paketi",
      std::string(kRule),
      label("Sürüm") + std::string(VERSION),
      label("macOS") + os,
      label("Çip") + fmt::format("{} ({} çekirdek, {} GB RAM)", device.chip, device.cores, device.ram_gb),
      label("Dikte durumu") + (recording ? "kayıt" : "boşta"),
      label("Bellekte model") + yes_no(loading),
      label("Modeller") + summary,
      label("Ayarlar") + settings_line(settings),
      "",
      fmt::format("--- Son {} log satırı ---", lines.size()),
      text::join(lines, "\n"),
      std::string(kRule),
      "Bu paket ses, metin veya kişisel veri içermez.",
  };
  clipboard::copy(text::join(report, "\n"));
  log("[diagnostics] tanılama panoya kopyalandı");
  // The log's path, not the report, is what is returned, passed through text::to_valid_utf8.
  return text::to_valid_utf8(log_path().string());
}

}  // namespace vellora::diagnostics
