/*
 * Checks the bytes a test client puts in front of each packet under three transports, and the
 * start of its connection header. The framing tests build a packet of known content, frame it and
 * compare prefix and payload separately, so a wrong length and a shifted payload show up apart.
 * Padding and header vary between calls, so those tests repeat many times.
 */
#include "support/obfuscated_client.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

namespace corvane::testing {
namespace {

constexpr std::array<uint8_t, 16> SECRET{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<uint8_t> packet_of(size_t n) {
  std::vector<uint8_t> out(n);
  std::iota(out.begin(), out.end(), uint8_t{1});
  return out;
}

// Other tests take the test client's framing as the reference, so its prefixes are pinned here.
TEST(ObfuscatedClientFrame, AbridgedUsesOneByteBelow127WordsAndFourFromThere) {
  ObfuscatedClient client(SECRET, 2, false, Transport::abridged);
  struct Case {
    size_t len;
    std::vector<uint8_t> prefix;
  };
  // The length is counted in 4-byte words. 126 words fit one byte, 0x7E; from 127 on, 0x7F is
  // followed by the count in three little-endian bytes, so 0x10203 words give 03 02 01.
  for (const auto& c : {Case{0, {0x00}}, Case{4, {0x01}}, Case{126 * 4, {0x7E}}, Case{127 * 4, {0x7F, 0x7F, 0, 0}},
                        Case{0x10203 * 4, {0x7F, 0x03, 0x02, 0x01}}}) {
    SCOPED_TRACE(c.len);
    auto packet = packet_of(c.len);
    auto framed = client.frame(packet);
    ASSERT_EQ(framed.size(), c.prefix.size() + c.len);
    EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), framed.begin()));
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), framed.begin() + static_cast<long>(c.prefix.size())));
  }
  // Five bytes are not a whole number of words, so this prefix cannot express them.
  EXPECT_THROW(client.frame(packet_of(5)), std::invalid_argument);
}

TEST(ObfuscatedClientFrame, IntermediateIsFourByteLittleEndianLength) {
  ObfuscatedClient client(SECRET, 2, false, Transport::intermediate);
  auto packet = packet_of(0x0103);
  auto framed = client.frame(packet);
  ASSERT_EQ(framed.size(), packet.size() + 4);
  EXPECT_EQ(std::vector<uint8_t>(framed.begin(), framed.begin() + 4), (std::vector<uint8_t>{0x03, 0x01, 0, 0}));
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), framed.begin() + 4));
}

TEST(ObfuscatedClientFrame, PaddedIntermediateCountsItsPadding) {
  ObfuscatedClient client(SECRET, 2, false, Transport::padded_intermediate);
  auto packet = packet_of(40);
  std::array<bool, 16> seen{};
  for (int i = 0; i < 400; ++i) {
    auto framed = client.frame(packet);
    ASSERT_GE(framed.size(), 4 + packet.size());
    size_t padding = framed.size() - 4 - packet.size();
    ASSERT_LT(padding, 16u);
    seen[padding] = true;
    // The top byte is widened first because shifting it by 24 as a signed int could reach the sign
    // bit.
    uint32_t len = framed[0] | framed[1] << 8 | framed[2] << 16 | static_cast<uint32_t>(framed[3]) << 24;
    EXPECT_EQ(len, packet.size() + padding);
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), framed.begin() + 4));
  }
  // 400 draws miss a given padding length with probability (15/16)^400, about 1e-11.
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool s) { return s; }));
}

TEST(ObfuscatedClientInit, NeverStartsLikeAReservedPattern) {
  for (int i = 0; i < 2000; ++i) {
    ObfuscatedClient client(SECRET, 2, false, Transport::abridged);
    const auto& init = client.init();
    // With a uniformly random first byte, 0xEF would turn up about eight times in 2000 headers.
    ASSERT_NE(init[0], 0xEF);
    ASSERT_FALSE(init[4] == 0 && init[5] == 0 && init[6] == 0 && init[7] == 0);
  }
}

}  // namespace
}  // namespace corvane::testing
