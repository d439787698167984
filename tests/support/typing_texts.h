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

// Paragraphs in the letters of one layout, as a user of a two-group layout
// ("us,ru", "ru,us", "us,gr") dictates them: more distinct letters
// (capitals included) than the places of the spare keycodes. The Russian
// and the English one use only characters of their two groups; the Greek
// one has accented vowels, which the layout types with a dead key.
inline const std::string kRussianParagraph =
    "Вчера вечером мы долго гуляли по старому парку. Шёл мелкий дождь, но Юля и Эдуард не хотели уходить: "
    "им нравился запах мокрых листьев. Жаль, что завтра снова на работу! Цены выросли на 15%, а зарплата нет. "
    "Щука, Ёж, Фёкла и Цезарь ждут (Хабаровск, Чита, Ярославль); Зоя, Игорь, Ольга, Бэла, Гриша, Ксения...";

// A Russian paragraph for a user of "us,ru" with the second group locked:
// it begins in lowercase (no Shift press before its first letter) and has
// Esperanto letters that neither group has, which are bound.
inline const std::string kRussianWithForeignLetters =
    "вчера мы говорили об эсперанто: ŝi, ĉiu, ĝardeno, ĥoro, ĵaŭdo. Слова звучат странно, но понятно. "
    "Юля записала их в тетрадь, а Эдуард повторил вслух: ĉu vi komprenas?";

inline const std::string kEnglishParagraph =
    "Yesterday Anna, Brian and Chloe met at 10:30 in the old library. The quick brown fox jumps over the lazy "
    "dog; Zoe (our guide) said: \"Keep it simple!\" We paid $42.50 for 3 tickets & 2 maps. Questions? Write to "
    "info@example.com before Friday, June 7th. Victor, Ursula, Xavier, Quentin, Irene, Harold, Gwen, Ken, Otto.";

inline const std::string kGreekParagraph =
    "Χθες το βράδυ περπατήσαμε πολλή ώρα στο παλιό πάρκο. Έβρεχε ψιλή βροχή, αλλά η Ζωή και ο Φώτης δεν ήθελαν "
    "να φύγουν: τους άρεσε η μυρωδιά των βρεγμένων φύλλων. Ξαφνικά ο Ψαράς είπε ότι θα έρθει αύριο στις 10:30. "
    "Ο Δημήτρης, η Ελένη, ο Θωμάς, η Ιωάννα, ο Κώστας, ο Λευτέρης, η Μαρία, ο Νίκος, η Ρένα, ο Σάκης, ο Ηλίας.";

}  // namespace vellora::testing_support
