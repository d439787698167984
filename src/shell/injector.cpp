/*
 * Types text into the focused application through a platform keyboard created for each call. A
 * failure either to create the keyboard or to type becomes an error that carries the platform
 * error as its cause.
 */
#include "shell/injector.h"

#include <string>

#include "core/text.h"
#include "platform/keyboard.h"

namespace vellora::injector {

Status type_text(std::string_view text) {
  if (text::is_blank(text)) return {};
  auto keyboard = platform::create_keyboard();
  if (!keyboard) {
    return fail(Error("metin enjeksiyonu başlatılamadı (Erişilebilirlik izni gerekli)").caused_by(keyboard.error()));
  }
  std::string typed = " ";
  typed += text;
  if (auto status = (*keyboard)->type_text(typed); !status) {
    return fail(Error("metin yazılamadı (Erişilebilirlik izni?)").caused_by(status.error()));
  }
  return {};
}

}  // namespace vellora::injector
