#include "protocol/aes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "support/bytes.hpp"

namespace corvane {
namespace {

using testing::from_hex;

Bytes counting_bytes(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
  return out;
}

// The AES-CTR known-answer vectors of NIST SP 800-38A, F.5.1 / F.5.3 / F.5.5: one per key length,
// so a wrong key-length-to-cipher mapping shows up as a wrong answer, not just a wrong size.
struct KnownAnswer {
  const char* name;
  const char* key;
  const char* cipher;
};

constexpr const char* NIST_IV = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
constexpr const char* NIST_PLAIN =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

class AesKnownAnswerTest : public ::testing::TestWithParam<KnownAnswer> {};

TEST_P(AesKnownAnswerTest, EncryptorMatchesTheReferenceAndDecryptorUndoesIt) {
  const auto& v = GetParam();
  Cipher cipher(AES(from_hex(v.key)), CTR(from_hex(NIST_IV)));

  auto enc = cipher.encryptor();
  Bytes produced = enc.update(from_hex(NIST_PLAIN));
  EXPECT_EQ(produced, from_hex(v.cipher));

  auto dec = cipher.decryptor();
  EXPECT_EQ(dec.update(produced), from_hex(NIST_PLAIN));
}

INSTANTIATE_TEST_SUITE_P(
    AesNist, AesKnownAnswerTest,
    ::testing::Values(KnownAnswer{"aes128", "2b7e151628aed2a6abf7158809cf4f3c",
                                  "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
                                  "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
                      KnownAnswer{"aes192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
                                  "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
                                  "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
                      KnownAnswer{"aes256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
                                  "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
                                  "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AesArguments, KeyOfAnotherLengthIsRejected) {
  for (size_t len : {0u, 15u, 17u, 23u, 31u, 33u, 64u}) {
    SCOPED_TRACE(len);
    Bytes key(len, 0x11);
    EXPECT_THAT([&] { AES{key}; },
                ::testing::ThrowsMessage<std::invalid_argument>(::testing::StrEq("AES key must be 16/24/32 bytes")));
    EXPECT_THAT([&] { CtrStream(key, Bytes(16)); },
                ::testing::ThrowsMessage<std::invalid_argument>(::testing::StrEq("AES key must be 16/24/32 bytes")));
    EXPECT_EQ(EVP_BY_KEY(len), nullptr);
  }
}

TEST(AesArguments, CounterBlockOfAnotherLengthIsRejected) {
  for (size_t len : {0u, 8u, 15u, 17u, 32u}) {
    SCOPED_TRACE(len);
    Bytes iv(len, 0x22);
    EXPECT_THAT([&] { CTR{iv}; },
                ::testing::ThrowsMessage<std::invalid_argument>(::testing::StrEq("CTR IV must be 16 bytes")));
    EXPECT_THAT([&] { CtrStream(Bytes(32), iv); },
                ::testing::ThrowsMessage<std::invalid_argument>(::testing::StrEq("CTR IV must be 16 bytes")));
  }
}

class CtrStreamTest : public ::testing::Test {
 protected:
  Bytes key_ = counting_bytes(32);
  Bytes iv_ = from_hex("000102030405060708090a0b0c0d0e0f");
  Bytes keystream(size_t n) { return CtrStream(key_, iv_).update(Bytes(n)); }
};

TEST_F(CtrStreamTest, EmptyUpdateReturnsEmptyAndKeepsThePosition) {
  CtrStream stream(key_, iv_);
  EXPECT_TRUE(stream.update(ByteView{}).empty());
  Bytes first = stream.update(Bytes(5));
  EXPECT_TRUE(stream.update(ByteView{}).empty());
  Bytes rest = stream.update(Bytes(27));

  first.insert(first.end(), rest.begin(), rest.end());
  EXPECT_EQ(first, keystream(32));
}

// Chunk sizes that do and do not line up with the 16-byte block, so a stream that restarted the
// counter or dropped the unused rest of a block on each call would be caught.
TEST_F(CtrStreamTest, ChunkedUpdatesEqualOneWholeUpdate) {
  const Bytes data = counting_bytes(1000);
  const Bytes whole = CtrStream(key_, iv_).update(data);
  for (size_t chunk : {1u, 3u, 15u, 16u, 17u, 64u, 333u}) {
    SCOPED_TRACE(chunk);
    CtrStream stream(key_, iv_);
    Bytes pieced;
    for (size_t off = 0; off < data.size(); off += chunk) {
      Bytes part = stream.update(ByteView(data).subspan(off, std::min(chunk, data.size() - off)));
      pieced.insert(pieced.end(), part.begin(), part.end());
    }
    EXPECT_EQ(pieced, whole);
  }
}

// Streams of one thread share a few cipher contexts, each left keyed for the stream that used it
// last: more streams than contexts (of every key length) taking turns must each keep their own
// keystream, and so must a copy going on beside its original.
TEST_F(CtrStreamTest, StreamsTakingTurnsKeepTheirOwnKeystreams) {
  std::vector<CtrStream> streams;
  std::vector<Bytes> whole;
  for (size_t i = 0; i < 12; ++i) {
    Bytes key = counting_bytes(16 + 8 * (i % 3));
    key[0] = static_cast<uint8_t>(i);
    streams.emplace_back(key, iv_);
    whole.push_back(CtrStream(key, iv_).update(Bytes(100)));
  }
  std::vector<Bytes> pieced(streams.size());
  for (size_t off = 0; off < 100; off += 7) {
    for (size_t i = 0; i < streams.size(); ++i) {
      Bytes part = streams[i].update(Bytes(std::min<size_t>(7, 100 - off)));
      pieced[i].insert(pieced[i].end(), part.begin(), part.end());
    }
  }
  for (size_t i = 0; i < streams.size(); ++i) EXPECT_EQ(pieced[i], whole[i]) << "stream " << i;

  CtrStream original(key_, iv_);
  original.update(Bytes(7));
  CtrStream copy = original;
  const Bytes next = original.update(Bytes(9));
  EXPECT_EQ(copy.update(Bytes(9)), next);
  EXPECT_EQ(original.update(Bytes(5)), copy.update(Bytes(5)));
}

TEST_F(CtrStreamTest, InPlaceFormsMatchTheCopyingForm) {
  const Bytes data = counting_bytes(100);
  const Bytes expected = CtrStream(key_, iv_).update(data);

  Bytes in_place = data;
  CtrStream(key_, iv_).apply(in_place);
  EXPECT_EQ(in_place, expected);

  Bytes out(data.size());
  CtrStream(key_, iv_).update(data, out);
  EXPECT_EQ(out, expected);
}

TEST_F(CtrStreamTest, OutputOfAnotherSizeIsRejected) {
  CtrStream stream(key_, iv_);
  Bytes out(9);
  EXPECT_THROW(stream.update(Bytes(10), out), std::invalid_argument);
}

TEST_F(CtrStreamTest, MovedStreamKeepsItsPosition) {
  CtrStream stream(key_, iv_);
  Bytes first = stream.update(Bytes(10));
  CtrStream moved(std::move(stream));
  Bytes second = moved.update(Bytes(10));
  CtrStream assigned(key_, from_hex("ffffffffffffffffffffffffffffffff"));
  assigned = std::move(moved);
  Bytes third = assigned.update(Bytes(12));

  first.insert(first.end(), second.begin(), second.end());
  first.insert(first.end(), third.begin(), third.end());
  EXPECT_EQ(first, keystream(32));
}

// The counter block is one 128-bit big-endian number: the carry out of the low 64 bits must
// reach the high half, as real clients' AES-CTR does.
TEST_F(CtrStreamTest, CounterCarriesAcrossAllSixteenBytes) {
  Bytes key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
  Bytes second_block = CtrStream(key, from_hex("0000000000000000ffffffffffffffff")).update(Bytes(32));
  Bytes fresh = CtrStream(key, from_hex("00000000000000010000000000000000")).update(Bytes(16));
  EXPECT_EQ(Bytes(second_block.begin() + 16, second_block.end()), fresh);
}

}  // namespace
}  // namespace corvane
