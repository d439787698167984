#include "shell/hallucination.h"

#include <gtest/gtest.h>

#include <string>

namespace vellora::hallucination {
namespace {

struct NormalizeCase {
  std::string text;
  std::string expected;
};

TEST(HallucinationTest, NormalizeFoldsTurkishLettersAndBreaksWordsOnEverythingElse) {
  const NormalizeCase cases[] = {
      {"", ""},
      {"İIıi", "iiii"},
      {"ÂâÇçÖöÜüĞğŞş", "aaccoouuggss"},
      {"HELLO World 2024", "hello world 2024"},
      {"  a\t\n b  ", "a b"},
      {"m.k.", "m k"},
      {"altyazı: m.k.", "altyazi m k"},
      // Letters outside the folding table split the word.
      {"café", "caf"},
      {"naïve", "na ve"},
      {"Straße", "stra e"},
      {"日本語 ok", "ok"},
      // A combining mark is a character of its own and breaks the word.
      {"e\xCC\x81t", "e t"},
      {"a—b…c", "a b c"},
      // Invalid UTF-8: each invalid sequence is one word break, nothing is
      // read past the end.
      {"ab\xFF" "cd", "ab cd"},
      {"ab\xC3", "ab"},
      {"\xE2\x82" "x", "x"},
      {"\xF0\x9F\x98", ""},
      {std::string("a\0b", 3), "a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize(c.text), c.expected) << c.text;
  }
}

TEST(HallucinationTest, EveryTablePhraseIsRejectedAndNormalizesAsStored) {
  const NormalizeCase phrases[] = {
      {"altyazı m.k.", "altyazi m k"},
      {"altyazı m k", "altyazi m k"},
      {"altyazi m.k.", "altyazi m k"},
      {"alt yazı m.k.", "alt yazi m k"},
      {"altyazı mk", "altyazi mk"},
      {"altyazı: m.k.", "altyazi m k"},
      {"altyazı m.k", "altyazi m k"},
      {"çeviri: m.k.", "ceviri m k"},
      {"altyazı ve çeviri: m.k.", "altyazi ve ceviri m k"},
      {"subtitles by m.k.", "subtitles by m k"},
      {"subtitles by", "subtitles by"},
      {"amara.org", "amara org"},
      {"izlediğiniz için teşekkürler", "izlediginiz icin tesekkurler"},
      {"izlediğiniz için teşekkür ederim", "izlediginiz icin tesekkur ederim"},
      {"abone olmayı unutmayın", "abone olmayi unutmayin"},
      {"abone olmayı unutmayınız", "abone olmayi unutmayiniz"},
      {"kanalımıza abone olun", "kanalimiza abone olun"},
      {"thanks for watching", "thanks for watching"},
      {"thank you for watching", "thank you for watching"},
      {"please subscribe", "please subscribe"},
      {"subscribe to my channel", "subscribe to my channel"},
      {"opensubtitles.org", "opensubtitles org"},
      {"altyazı m.k. tarafından hazırlanmıştır", "altyazi m k tarafindan hazirlanmistir"},
  };
  for (const auto& p : phrases) {
    EXPECT_EQ(normalize(p.text), p.expected) << p.text;
    EXPECT_TRUE(is_hallucination(p.text)) << p.text;
  }
}

struct FilterCase {
  std::string text;
  bool rejected;
};

TEST(HallucinationTest, RejectsShortTextsAndTablePhrasesWithAtMostThreeExtraCharacters) {
  const FilterCase cases[] = {
      // Too short to be speech.
      {"", true},
      {" .,!? — ", true},
      {"ok", true},
      {"Ok.", true},
      {"  İş!  ", true},
      {"\xFF\xFE", true},
      // Three letters are enough when the table has nothing to say.
      {"evet", false},
      {"bir", false},
      {"Yes", false},
      // Entry 1 in other spellings.
      {"ALTYAZI M.K.", true},
      {"Altyazı M.K.", true},
      {"altyazı: m.k.", true},
      {"Altyazı m.k. 12", true},
      {"Altyazı m.k. 2024", false},
      // Entry 18 with punctuation, or followed by a real word.
      {"Thanks for watching!", true},
      {"Thanks for watching, everyone", false},
      {"Thanks for watching, yes", false},
      // The prefix test ignores word boundaries.
      {"subtitles byx", true},
      {"Subtitles by the Amara.org community", false},
      {"www.amara.org", false},
      {"Amara.org", true},
      {"İzlediğiniz için teşekkürler.", true},
      {"İZLEDİĞİNİZ İÇİN TEŞEKKÜRLER", true},
      {"Abone olmayı unutmayın!", true},
      // The table is matched from the start only.
      {"lütfen thanks for watching", false},
      {"Bugün hava çok güzel.", false},
      // A folded-out letter splits the word, so near-matches are not exact.
      {"thanks for wátching", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_hallucination(c.text), c.rejected) << c.text;
  }
}

}  // namespace
}  // namespace vellora::hallucination
