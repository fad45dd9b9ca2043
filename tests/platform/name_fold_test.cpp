// Which names a case-insensitive folder takes for one another.
#include "platform/name_fold.hpp"

#include <gtest/gtest.h>

namespace dhv {
namespace {

TEST(NameFold, NamesAFolderTakesForOneFoldAlike) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Data/Game.PAK", "data/game.pak", true},
      {"data/\xc3\x84.txt", "data/\xc3\xa4.txt", true},  // Ä, ä
      {"caf\xc3\xa9", "cafe\xcc\x81", true},             // é composed and decomposed
      {"CAF\x45\xcc\x81", "caf\xc3\xa9", true},          // É decomposed, é composed
      {"stra\xc3\x9f"
       "e",
       "STRASSE", true},                               // ß folds to ss
      {"\xce\xa3\xce\xbf", "\xcf\x83\xce\xbf", true},  // Σο, σο
      {"a/b",
       "a\xe2\x88\x95"
       "b",
       false},  // a slash look-alike stays a name
      {"x\xff"
       "A",
       "x\xff"
       "a",
       true},  // an ill-formed byte is kept, the rest folds
      {"x\xff", "x\xfe", false},
      {"game.db", "game.dbx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(fold_name(c.a) == fold_name(c.b), c.same);
  }
  EXPECT_EQ(fold_name("Data/X.pak"), "data/x.pak");
}

}  // namespace
}  // namespace dhv
