#include "runs/capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace brisk::runs {
namespace {

TEST(StreamCapture, WhiteSpaceOnlyStreamHasNoContent) {
  StreamCapture c(4);
  for (int i = 0; i < 1000; ++i) c.feed(" \n\t\xE2\x80\x89");
  c.finish();
  EXPECT_FALSE(c.hasContent());
  EXPECT_EQ(c.trimmedLength(), 0u);
  EXPECT_EQ(c.trimmedPrefix(), "");
}

TEST(StreamCapture, TrailingWhiteSpaceSplitAcrossFeeds) {
  // U+3000 split over two feeds still ends the content.
  StreamCapture c(100);
  c.feed("word\xE3");
  c.feed("\x80");
  c.feed("\x80");
  c.finish();
  EXPECT_EQ(c.trimmedPrefix(), "word");
  EXPECT_EQ(c.trimmedLength(), 4u);
}

// Where a read of a job's output may stop: never inside a character, and
// within the units an answer holds.
TEST(OutputCut, StopsOnCharacterBoundariesWithinTheUnits) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t units;
    bool final;
    std::size_t cut;
  };
  const std::string euro = "\xE2\x82\xAC";       // 3 bytes, 1 unit
  const std::string smile = "\xF0\x9F\x98\x80";  // 4 bytes, 2 units
  for (const Case& c : {
           Case{"AllFits", "abc", 10, false, 3},
           Case{"UnitsBound", "abcdef", 4, false, 4},
           Case{"WholeThreeByte", "a" + euro + "b", 3, false, 5},
           Case{"ThreeByteNotSplit", "a" + euro, 1, false, 1},
           Case{"SurrogatePairCountsTwo", smile + "x", 2, false, 4},
           Case{"SurrogatePairNotHalved", "a" + smile, 2, false, 1},
           Case{"IncompleteAtEndWaits", "ab" + euro.substr(0, 2), 10, false, 2},
           Case{"IncompleteAtEndOfFinishedOutput", "ab" + euro.substr(0, 2), 10, true, 4},
           Case{"BrokenStartIsOneUnit", "ab" + euro.substr(0, 2) + "c", 3, false, 4},
           Case{"MalformedByteIsOneUnit", "a\xFF" "b", 10, false, 3},
           Case{"BrokenSequenceInsideIsTakenByteByByte", "a\xE2" "b", 10, false, 3},
           Case{"OverlongLeadIsMalformed", "\xC0\xAF", 10, false, 2},
           Case{"SurrogateCodePointIsMalformed", "\xED\xA0\x80", 10, false, 3},
           Case{"Empty", "", 10, false, 0},
       }) {
    EXPECT_EQ(outputCut(c.bytes, c.units, c.final), c.cut) << c.name;
  }
}

// Pieces of two streams interleaved in one file, as a job's file of both
// streams is written: a character split across two pieces of one stream,
// with a piece of the other stream between them, still arrives whole.
TEST(WholeCharacters, InterleavedStreamsNeverBreakACharacter) {
  struct Piece {
    int stream;
    std::string bytes;
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::string file;  // what the file of both holds after both streams ended
  };
  const std::string quoteOpen = "\xE2\x80\x98", quoteClose = "\xE2\x80\x99";  // gcc's quotes
  const std::string smile = "\xF0\x9F\x98\x80";
  for (const Case& c : {
           Case{"SplitAroundAnErrorWrite",
                {{0, "error: " + quoteOpen.substr(0, 1)}, {1, "warning\n"}, {0, quoteOpen.substr(1) + "x" + quoteClose}},
                "error: warning\n" + quoteOpen + "x" + quoteClose},
           Case{"FourBytesInThreePieces",
                {{0, smile.substr(0, 1)}, {1, "e"}, {0, smile.substr(1, 2)}, {1, "f"}, {0, smile.substr(3)}},
                "ef" + smile},
           Case{"BothStreamsSplitAtOnce",
                {{0, "a" + quoteOpen.substr(0, 2)}, {1, "b" + smile.substr(0, 3)}, {0, quoteOpen.substr(2)},
                 {1, smile.substr(3)}},
                "ab" + quoteOpen + smile},
           Case{"MalformedBytesPassAtOnce", {{0, "a\xFF"}, {1, "b"}, {0, "\xC0z"}}, "a\xFF" "b\xC0z"},
           // Cut short at the end: what was held back comes at the stream's end.
           Case{"UnfinishedAtTheEnd", {{0, "a" + quoteOpen.substr(0, 2)}, {1, "b"}}, "ab" + quoteOpen.substr(0, 2)},
       }) {
    WholeCharacters streams[2];
    std::string file;
    for (const Piece& p : c.pieces) file += streams[p.stream].feed(p.bytes);
    for (auto& s : streams) file += s.finish();
    EXPECT_EQ(file, c.file) << c.name;
    // Where the streams themselves are well-formed, so is the file of both.
    if (text::isValidUtf8(c.file)) {
      EXPECT_TRUE(text::isValidUtf8(file)) << c.name;
    }
  }
}

TEST(WholeCharacterPrefix, BacksOutOfACharacterOnly) {
  const std::string euro = "\xE2\x82\xAC";
  EXPECT_EQ(wholeCharacterPrefix("ab" + euro, 3), 2u);
  EXPECT_EQ(wholeCharacterPrefix("ab" + euro, 4), 2u);
  EXPECT_EQ(wholeCharacterPrefix("ab" + euro, 5), 5u);
  EXPECT_EQ(wholeCharacterPrefix("abcd", 2), 2u);
  EXPECT_EQ(wholeCharacterPrefix("a\x80\x80\x80\x80z", 4), 4u);  // stray continuation bytes: cut anywhere
}

}  // namespace
}  // namespace brisk::runs
