// Texts that the typing tests and benchmark type into real windows.
#pragma once

#include <string>

namespace vellora::testing_support {

// A dictation-like text in five scripts with 113 characters off the US
// keymap, far more than a keymap has spare keycodes (19 on Xvfb's).
inline const std::string kFiveScriptText =
    "Toplantı yarın saat 10:30'da başlıyor; ĞÜŞÖÇİ ğüşöçı harfleri doğru yazılmalı. "
    "Съешь же ещё этих мягких французских булок, да выпей чаю. Щука, Юла, Ёж. "
    "Η γρήγορη καφέ αλεπού πηδά πάνω από τον τεμπέλη σκύλο. Ψυχή, Ωμέγα, Ζεύς. "
    "東京で会議があります。日本語のテキストを正しく入力する。 "
    "Ångström, Øresund, señor, Straße, façade, naïve: 1.250 € — ½ “tamam”.";

// A Turkish sentence: twelve letters off the keymap, fewer than the spare
// keycodes.
inline const std::string kTurkishSentence =
    "Toplantı yarın saat 10:30'da başlıyor; ĞÜŞÖÇİ ğüşöçı harfleri doğru yazılmalı. Çok güzel bir gün, değil mi?";

}  // namespace vellora::testing_support
