#include "http/framing.h"

#include <gtest/gtest.h>

namespace brisk::http {
namespace {

struct FramingCase {
  const char* name;
  std::vector<std::string_view> te;
  bool contentLength;
  bool refused;
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, RefusesWhatTwoReadersCouldSplitDifferently) {
  const auto& c = GetParam();
  EXPECT_EQ(framingProblem(c.te, c.contentLength).has_value(), c.refused);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Framing,
    ::testing::Values(FramingCase{"NoTransferEncoding", {}, false, false},
                      FramingCase{"ContentLengthAlone", {}, true, false},
                      FramingCase{"Chunked", {"chunked"}, false, false},
                      FramingCase{"ChunkedAnyCaseWithBlanks", {" Chunked "}, false, false},
                      FramingCase{"Gzip", {"gzip"}, false, true},
                      FramingCase{"Identity", {"identity"}, false, true},
                      FramingCase{"ChunkedThenGzip", {"chunked, gzip"}, false, true},
                      FramingCase{"GzipThenChunked", {"gzip, chunked"}, false, true},
                      FramingCase{"ChunkedTwiceInOneField", {"chunked, chunked"}, false, true},
                      FramingCase{"ChunkedInTwoFields", {"chunked", "chunked"}, false, true},
                      FramingCase{"EmptyValue", {""}, false, true},
                      FramingCase{"EmptyListItem", {"chunked,"}, false, true},
                      FramingCase{"ChunkedWithContentLength", {"chunked"}, true, true},
                      FramingCase{"LookAlike", {"chunkedx"}, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeaderFields, CountedUpToTheBlankLine) {
  auto header = [](int fields, bool ended) {
    std::string h = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < fields; ++i) h += "a:\r\n";
    if (ended) h += "\r\nx:\r\ny:\r\n";  // what follows the header (a body) is not counted
    return h;
  };
  const struct {
    const char* name;
    std::string bytes;
    bool tooMany;
  } cases[] = {
      {"at the bound", header(3, true), false},
      {"one over", header(4, true), true},
      {"one over, header unfinished", header(4, false), true},
      {"at the bound, unfinished", header(3, false), false},
      {"bare line feeds", "GET / HTTP/1.1\na:\nb:\nc:\nd:\n\n", true},
      {"no header yet", "GET / HT", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tooManyHeaderFields(c.bytes, 3), c.tooMany) << c.name;
}

}  // namespace
}  // namespace brisk::http
