#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace corvane {
namespace {

TEST(Hex, RoundTripsAndRejectsNonHex) {
  EXPECT_EQ(encode_hex(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
  EXPECT_EQ(decode_hex("007F80fF"), std::string("\x00\x7f\x80\xff", 4));
  EXPECT_EQ(decode_hex(""), "");
  EXPECT_THROW(decode_hex("abc"), std::invalid_argument);
  EXPECT_THROW(decode_hex("0g"), std::invalid_argument);
  EXPECT_THROW(decode_hex("0 "), std::invalid_argument);
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
  EXPECT_EQ(ascii_lower("Kws2-1.WEB.Telegram.ORG:443"), "kws2-1.web.telegram.org:443");
  EXPECT_EQ(ascii_lower("\xC3\x84@[`{"), "\xC3\x84@[`{") << "other bytes, those next to the letters too";
  EXPECT_TRUE(ascii_iequals("Location", "LOCATION"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("Location", "Locations"));
  EXPECT_FALSE(ascii_iequals("\xC3\x84", "\xC3\xA4")) << "no folding beyond ASCII";
  EXPECT_FALSE(ascii_iequals("@", "`")) << "0x40 and 0x60 differ by the case bit but are no letters";
}

TEST(HumanBytes, OneDecimalAndTheLargestUnitBelow1024) {
  const struct {
    double n;
    const char* text;
  } cases[] = {
      {0, "0.0B"},
      {1023, "1023.0B"},
      {1024, "1.0KB"},
      {1536, "1.5KB"},
      {1.5 * 1024 * 1024, "1.5MB"},
      {std::pow(1024.0, 3), "1.0GB"},
      {std::pow(1024.0, 4), "1.0TB"},
      {std::pow(1024.0, 5), "1024.0TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(human_bytes(c.n), c.text) << "n = " << c.n;
}

}  // namespace
}  // namespace corvane
