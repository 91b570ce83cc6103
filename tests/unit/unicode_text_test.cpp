/*
 * Checks how UTF-8 that may be broken is read, with one table of byte sequences and the text each
 * must become. Every case goes through two routes: straight from bytes to repaired text, and
 * through code points that are then encoded again. Both must give the same string, so a change to
 * one decoder that the other does not share fails here.
 */
#include "base/unicode_text.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace corvane::unicode {
namespace {

// U+FFFD, the mark that stands for invalid input, `n` times.
std::string marks(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "\xEF\xBF\xBD";
  return out;
}

struct Utf8Case {
  const char* name;
  std::vector<uint8_t> in;
  std::string out;
};

// GoogleTest finds this overload through the namespace of its argument, so it has to stay beside
// the struct; failures then show the case name instead of raw bytes.
void PrintTo(const Utf8Case& c, std::ostream* os) {
  *os << c.name;
}

class Utf8ReadingTest : public ::testing::TestWithParam<Utf8Case> {};

// Both readings, the code points and the repaired text, replace the same subparts.
TEST_P(Utf8ReadingTest, EachMaximalIllFormedSubpartBecomesOneMark) {
  const auto& c = GetParam();
  EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
  // The view borrows the bytes of the parameter without a copy and carries an explicit length,
  // since the input has no terminator.
  const std::string_view text(reinterpret_cast<const char*>(c.in.data()), c.in.size());
  EXPECT_EQ(encode_utf8(decode_utf8(text)), c.out);
}

// A cut-off but valid beginning counts once: E2 82 gives one mark. Bytes that cannot begin or
// continue a sequence count singly. C0 never starts one, and E0 needs A0 to BF next, so C0 AF E0
// 80 AF gives five marks. ED allows at most 9F next, which rules out surrogates, and F4 at most
// 8F, which ends the range at U+10FFFF.
INSTANTIATE_TEST_SUITE_P(Unicode, Utf8ReadingTest,
                         ::testing::Values(Utf8Case{"ascii", {'p', 'l', 'a', 'i', 'n'}, "plain"},
                                           Utf8Case{"two_three_four_byte",
                                                    {0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80},
                                                    "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                                           Utf8Case{"stray_continuation", {'a', 0x80, 'b'}, "a" + marks(1) + "b"},
                                           Utf8Case{"truncated_at_end_is_one_mark", {'a', 0xE2, 0x82}, "a" + marks(1)},
                                           Utf8Case{"truncated_before_ascii", {0xF0, 0x9F, 0x98, 'x'}, marks(1) + "x"},
                                           Utf8Case{"overlong", {0xC0, 0xAF, 0xE0, 0x80, 0xAF}, marks(5)},
                                           Utf8Case{"surrogate", {0xED, 0xA0, 0x80}, marks(3)},
                                           Utf8Case{"beyond_unicode", {0xF4, 0x90, 0x80, 0x80, 0xF5}, marks(5)},
                                           Utf8Case{
                                               "highest_code_point", {0xF4, 0x8F, 0xBF, 0xBF}, "\xF4\x8F\xBF\xBF"}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace corvane::unicode
