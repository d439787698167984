// The diagnostics report that the window's troubleshooting section puts on
// the clipboard: version, system, device, dictation state, models folder,
// settings and the recent log lines. It holds no audio, text or personal
// data.
#pragma once

#include <string>

namespace vellora::diagnostics {

// Builds the report, puts it on the clipboard (a failure is ignored), logs
// that it did, and answers with the log file's path. Never fails.
std::string copy_diagnostics();

// The models folder in one line: "a.gguf (0 MB), b.bin (3 MB)", or
// "(model yok)" without model files, "(model dizini yok)" without a
// readable folder.
std::string models_summary();

}  // namespace vellora::diagnostics
