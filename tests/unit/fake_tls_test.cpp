// Fake TLS: the hello check against our own test client and captured real clients, the
// server's answer, record framing, and the record reader under every way bytes can arrive.
#include "protocol/fake_tls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "support/bytes.hpp"
#include "support/fake_tls_client.hpp"
#include "support/real_client_hellos.hpp"

namespace corvane {
namespace {

using testing::counting;
using testing::from_hex;
using testing::record;

using testing::FakeTlsHelloParams;
using testing::HELLO_RANDOM_AT;

constexpr std::array<uint8_t, 16> SECRET{0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                                         0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
// Passed together with an explicit clock, so results do not depend on when the tests run. In hex
// it is 6553F100. The low byte of 00 matters to the byte-flip test below: setting its top bit
// moves the time forward by 128 seconds, just past the accepted 120.
constexpr uint32_t HELLO_TIME = 1700000000;

// Signs with SECRET and varies just the time and the session id length. An id of 32 bytes is
// handed back as sent; the tests below show 0 and 16 coming back as zeros.
Bytes hello_at(uint32_t time, size_t session_id_len = 32) {
  FakeTlsHelloParams params;
  params.unix_time = time;
  params.session_id_len = session_id_len;
  return testing::make_fake_tls_hello(SECRET, params);
}

// ---- verify_client_hello -------------------------------------------------------------------------

struct ClockCase {
  // Becomes the last part of the test's name, so it must be unique in the list and hold nothing
  // but letters, digits and underscores, as GoogleTest requires.
  const char* name;
  int64_t clock_offset;  // the proxy's clock minus the hello's
  bool accepted;
};

class ClockSkewTest : public ::testing::TestWithParam<ClockCase> {};

// The window includes its ends: a clock 120 seconds ahead or behind accepts the hello, and one
// second more in either direction refuses it.
TEST_P(ClockSkewTest, TimestampWithinTwoMinutesEitherWay) {
  const auto& c = GetParam();
  auto hello = verify_client_hello(hello_at(HELLO_TIME), SECRET, int64_t{HELLO_TIME} + c.clock_offset);
  ASSERT_EQ(hello.has_value(), c.accepted);
  if (hello) {
    // The result carries the hello's own time, not the clock it was compared with: for ahead120
    // that is 1700000000, not 1700000120.
    EXPECT_EQ(hello->timestamp, HELLO_TIME);
  }
}

INSTANTIATE_TEST_SUITE_P(Offsets, ClockSkewTest,
                         ::testing::Values(ClockCase{"same", 0, true}, ClockCase{"ahead120", 120, true},
                                           ClockCase{"behind120", -120, true}, ClockCase{"ahead121", 121, false},
                                           ClockCase{"behind121", -121, false}, ClockCase{"day", 86400, false}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(VerifyClientHello, ReturnsTheRandomAndSessionIdAsSent) {
  const Bytes record = hello_at(HELLO_TIME);
  auto hello = verify_client_hello(record, SECRET, HELLO_TIME);
  ASSERT_TRUE(hello);
  // client_random stays as it stood on the wire, with the clock still masked into its last four
  // bytes. The answer is built from it in that form, because the client checks the answer against
  // the random it sent.
  EXPECT_TRUE(std::equal(hello->client_random.begin(), hello->client_random.end(), record.begin() + HELLO_RANDOM_AT));
  // Offset 44 is the 5-byte record header, 4-byte handshake header, 2-byte version, 32-byte random
  // and the one byte that holds the session id's length.
  EXPECT_TRUE(std::equal(hello->session_id.begin(), hello->session_id.end(), record.begin() + 44));
}

TEST(VerifyClientHello, SessionIdOtherThan32BytesIsAcceptedAsZeros) {
  for (size_t len : {size_t{0}, size_t{16}}) {
    auto hello = verify_client_hello(hello_at(HELLO_TIME, len), SECRET, HELLO_TIME);
    ASSERT_TRUE(hello) << "session id of " << len;
    EXPECT_EQ(hello->session_id, (std::array<uint8_t, 32>{})) << "session id of " << len;
  }
}

TEST(VerifyClientHello, WrongSecretIsRejected) {
  auto other = SECRET;
  other[15] ^= 1;
  EXPECT_FALSE(verify_client_hello(hello_at(HELLO_TIME), other, HELLO_TIME));
}

TEST(VerifyClientHello, RecordShapeChecksComeBeforeTheSignature) {
  // Each record is signed after it was shaped, so only the shape can be what rejects it.
  auto signed_record = [](Bytes record) {
    testing::sign_fake_tls_hello(record, SECRET, HELLO_TIME);
    return record;
  };
  // 43 bytes is the shortest record accepted: 5 of record header, 4 of handshake header, 2 of
  // version and 32 of random. It ends right before the session id's length byte at index 43, so
  // the check must not read that byte and has to report zeros.
  Bytes minimal(43, 0);
  minimal[0] = 0x16;
  minimal[5] = 0x01;
  auto hello = verify_client_hello(signed_record(minimal), SECRET, HELLO_TIME);
  ASSERT_TRUE(hello) << "a 43-byte record holds a whole random";
  EXPECT_EQ(hello->session_id, (std::array<uint8_t, 32>{}));

  Bytes wrong_record_type = hello_at(HELLO_TIME);
  wrong_record_type[0] = 0x17;
  EXPECT_FALSE(verify_client_hello(signed_record(wrong_record_type), SECRET, HELLO_TIME));
  Bytes wrong_handshake_type = hello_at(HELLO_TIME);
  wrong_handshake_type[5] = 0x02;
  EXPECT_FALSE(verify_client_hello(signed_record(wrong_handshake_type), SECRET, HELLO_TIME));
  Bytes short_record = hello_at(HELLO_TIME);
  // Cuts off the last byte of the random, one below the 43 accepted above. It goes in without a
  // new signature, since signing needs the whole 32-byte field.
  short_record.resize(42);
  EXPECT_FALSE(verify_client_hello(short_record, SECRET, HELLO_TIME));
  EXPECT_FALSE(verify_client_hello({}, SECRET, HELLO_TIME));
}

TEST(VerifyClientHello, EveryByteIsCoveredExceptTheMaskedClock) {
  const Bytes record = hello_at(HELLO_TIME);
  for (size_t i = 0; i < record.size(); ++i) {
    Bytes changed = record;
    changed[i] ^= 0x80;
    // The random's last four bytes, offsets 28 to 31, hold the clock XORed with part of the
    // signature. A bit flipped there comes out as the same bit flipped in the recovered time, so
    // the signature still fits.
    const bool clock_byte = i >= HELLO_RANDOM_AT + 28 && i < HELLO_RANDOM_AT + 32;
    if (!clock_byte) {
      EXPECT_FALSE(verify_client_hello(changed, SECRET, HELLO_TIME)) << "byte " << i << " changed unnoticed";
      continue;
    }
    // The last four bytes of the random carry the clock: changing one moves the timestamp.
    const uint32_t moved = HELLO_TIME ^ (uint32_t{0x80} << (8 * (i - HELLO_RANDOM_AT - 28)));
    // Each flip moves the time out of the two-minute window, so the original clock refuses it,
    // while the moved clock below accepts the same bytes. The order is little-endian: offset 28
    // shifts by 0 and moves the time by 128 seconds, offset 31 shifts by 24 and moves it by
    // 2147483648.
    EXPECT_FALSE(verify_client_hello(changed, SECRET, HELLO_TIME)) << "byte " << i;
    auto hello = verify_client_hello(changed, SECRET, moved);
    ASSERT_TRUE(hello) << "byte " << i;
    EXPECT_EQ(hello->timestamp, moved);
  }
}

class RealClientHelloTest : public ::testing::TestWithParam<testing::RealHello> {};

TEST_P(RealClientHelloTest, VerifiesExactlyWhenTheCaptureSaysSo) {
  const auto& v = GetParam();
  const Bytes secret = from_hex(testing::REAL_CLIENT_SECRET);
  const Bytes record = from_hex(v.record);
  auto hello = verify_client_hello(record, secret, v.time);
  ASSERT_EQ(hello.has_value(), v.ok);
  if (!hello) return;
  EXPECT_EQ(Bytes(hello->client_random.begin(), hello->client_random.end()), from_hex(v.random));
  EXPECT_EQ(Bytes(hello->session_id.begin(), hello->session_id.end()), from_hex(v.session_id));
  EXPECT_EQ(hello->timestamp, v.time);
  EXPECT_FALSE(verify_client_hello(record, secret, int64_t{v.time} + 121));

  // And our answer to a real client's hello holds up under the independent check.
  auto answer = build_server_hello(secret, hello->client_random, hello->session_id);
  EXPECT_TRUE(testing::check_server_answer(secret, record, answer));
}

INSTANTIATE_TEST_SUITE_P(Captured, RealClientHelloTest, ::testing::ValuesIn(testing::REAL_HELLOS),
                         [](const auto& test) {
                           std::string name = test.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// ---- build_server_hello --------------------------------------------------------------------------

TEST(BuildServerHello, AnswersPassTheIndependentCheck) {
  std::set<size_t> sizes;
  // With no session id, the answer is built from the 32 zeros that verify_client_hello reports,
  // and the client-side check must accept that too.
  for (size_t session_id_len : {size_t{32}, size_t{0}}) {
    for (int i = 0; i < 100; ++i) {
      const Bytes record = hello_at(HELLO_TIME, session_id_len);
      auto hello = verify_client_hello(record, SECRET, HELLO_TIME);
      ASSERT_TRUE(hello);
      const Bytes answer = build_server_hello(SECRET, hello->client_random, hello->session_id);
      ASSERT_TRUE(testing::check_server_answer(SECRET, record, answer)) << "session id of " << session_id_len;
      // The part outside the filler is 138 bytes, so a filler of 1900 to 2100 bytes gives 2038 to
      // 2238.
      ASSERT_GE(answer.size(), 2038u);
      ASSERT_LE(answer.size(), 2238u);
      sizes.insert(answer.size());
    }
  }
  // 200 answers are spread over 201 possible sizes. Uniform draws would give about 127 different
  // ones, so asking for more than 20 leaves ample room for chance and still catches a stuck
  // length.
  EXPECT_GT(sizes.size(), 20u) << "the filler's length does not vary";
}

// The expected lengths follow 1900 + draw mod 201: 200 gives the longest filler, 2100, then 201
// wraps to 1900, and 65535 = 326 * 201 + 9 gives 1909.
TEST(BuildServerHello, FillerLengthSpansItsWholeRange) {
  // The length is drawn from the random source's first two bytes.
  for (auto [draw, expected] :
       {std::pair{0, 1900}, std::pair{200, 2100}, std::pair{201, 1900}, std::pair{65535, 1909}}) {
    // The script serves the very first request, and just when that asks for two bytes. If another
    // request came first, the length would be taken from the filler AB AB, 43947, which gives 1900
    // + 129 = 2029 and matches no case.
    bool first = true;
    RandomFill fill = [&, draw = draw](std::span<uint8_t> out) {
      std::fill(out.begin(), out.end(), uint8_t{0xAB});
      // The high byte goes first, so 200 is handed out as 00 C8.
      if (first && out.size() == 2) out[0] = static_cast<uint8_t>(draw >> 8), out[1] = static_cast<uint8_t>(draw);
      first = false;
    };
    std::array<uint8_t, 32> client_random{};
    const Bytes answer = build_server_hello(SECRET, client_random, std::array<uint8_t, 32>{}, fill);
    EXPECT_EQ(answer.size(), 127u + 6u + 5u + static_cast<size_t>(expected)) << "draw " << draw;
  }
}

// ---- wrap_tls_record -----------------------------------------------------------------------------

TEST(WrapTlsRecord, CutsIntoRecordsOf16KiB) {
  // Pairs of payload size and expected record lengths. An empty payload yields no record at all,
  // exactly 16384 bytes leave no empty record behind, and 40000 splits into 16384 + 16384 + 7232.
  const std::vector<std::pair<size_t, std::vector<size_t>>> cases = {
      {0, {}}, {1, {1}}, {16384, {16384}}, {16385, {16384, 1}}, {40000, {16384, 16384, 7232}}};
  for (const auto& [size, lengths] : cases) {
    Bytes payload(size);
    std::mt19937 rng(static_cast<uint32_t>(size));
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    const Bytes wire = wrap_tls_record(payload);
    std::vector<size_t> seen;
    // Walks from header to header by the lengths found so far. The step runs after the body, so
    // seen is not empty when back() is called. For 16385 bytes the headers are at 0 and 16389, and
    // the walk ends at 16395, the size of the wire.
    for (size_t at = 0; at + 5 <= wire.size(); at += 5 + seen.back()) {
      EXPECT_EQ(wire[at], 0x17);
      EXPECT_EQ(wire[at + 1], 0x03);
      EXPECT_EQ(wire[at + 2], 0x03);
      seen.push_back(size_t{wire[at + 3]} << 8 | wire[at + 4]);
    }
    EXPECT_EQ(seen, lengths) << size << " bytes";
    Bytes unwrapped;
    testing::TlsRecordReader reader;
    // The walk above looked at headers alone; unwrapping also proves that the payload arrives
    // whole and in order.
    reader.feed(wire, unwrapped);
    EXPECT_EQ(unwrapped, payload) << size << " bytes";
  }
}

// ---- TlsRecordDecoder ----------------------------------------------------------------------------

TEST(TlsRecordHeader, WrittenWithVersion33AndReadWhateverTheVersion) {
  // 0x4011 has two different bytes, so a swapped byte order would show. It is also more than
  // 16384: tls_header writes the length it is given and leaves the limit to its caller.
  const auto header = tls_header(TLS_RECORD_APPDATA, 0x4011);
  EXPECT_EQ(Bytes(header.begin(), header.end()), (Bytes{0x17, 0x03, 0x03, 0x40, 0x11}));
  // Version 03 01 is also what the captured hellos carry on their record. The length of 65534 is
  // more than TLS allows and still comes back as is: parsing reports it and does not judge it.
  const std::array<uint8_t, 5> hello{0x16, 0x03, 0x01, 0xFF, 0xFE};
  const TlsRecordHeader parsed = parse_tls_header(hello);
  EXPECT_EQ(parsed.type, 0x16);
  EXPECT_EQ(parsed.length, 0xFFFE);
}

// Feeds `wire` to a decoder in pieces of `piece` bytes and collects the payload.
Bytes decode_in_pieces(TlsRecordDecoder& decoder, const Bytes& wire, size_t piece) {
  Bytes payload;
  for (size_t at = 0; at < wire.size(); at += piece) {
    // decode works in place: it gathers the payload at the front of the buffer and returns its
    // length. Each piece is therefore a copy, which leaves wire intact for the next run. The end
    // is clamped for a short last piece, and piece must not be 0, or the loop would never advance.
    Bytes chunk(wire.begin() + at, wire.begin() + std::min(wire.size(), at + piece));
    const size_t n = decoder.decode(chunk);
    payload.insert(payload.end(), chunk.begin(), chunk.begin() + n);
  }
  return payload;
}

TEST(TlsRecordDecoder, PayloadSurvivesEverySplitOfTheStream) {
  // CCS first (as clients send it), empty and tiny records, one full-sized one.
  Bytes wire = record(0x14, {0x01});
  // Empty records add nothing to the payload, and neither do those of type 0x14, so expected holds
  // just the 100, 1, 16384 and 300 bytes in order.
  for (const Bytes& body : {Bytes{}, counting(100, 0), counting(1, 7), Bytes{}, counting(16384, 3)})
    for (uint8_t b : record(0x17, body)) wire.push_back(b);
  for (uint8_t b : record(0x14, {0x01})) wire.push_back(b);
  for (uint8_t b : record(0x17, counting(300, 9))) wire.push_back(b);
  Bytes expected = counting(100, 0);
  for (const Bytes& part : {counting(1, 7), counting(16384, 3), counting(300, 9)})
    expected.insert(expected.end(), part.begin(), part.end());

  // The sizes sit around the record layout: 4, 5 and 6 end inside the first header, right after it
  // and at the end of the first record. 105 and 16389 are the 100-byte and the 16384-byte record
  // with their headers, and wire.size() delivers everything at once.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{4}, size_t{5}, size_t{6}, size_t{7}, size_t{99}, size_t{105},
                       size_t{4096}, size_t{16389}, wire.size()}) {
    TlsRecordDecoder decoder;
    EXPECT_EQ(decode_in_pieces(decoder, wire, piece), expected) << "pieces of " << piece;
    EXPECT_FALSE(decoder.ended());
    // The stream closes with a complete record, so the decoder must stand between records however
    // the bytes were split.
    EXPECT_EQ(decoder.boundary(), TlsRecordDecoder::Boundary::record) << "pieces of " << piece;
  }
}

TEST(TlsRecordDecoder, AnyOtherRecordTypeEndsTheStreamAfterThePayloadBeforeIt) {
  // 0x15 and 0x16 are the TLS alert and handshake types, the other two are no TLS record types.
  // All must end the stream, since the decoder goes on only for 0x14 and 0x17.
  for (uint8_t type : {uint8_t{0x15}, uint8_t{0x16}, uint8_t{0x00}, uint8_t{0xFF}}) {
    Bytes wire = record(0x17, counting(10, 0));
    for (uint8_t b : record(type, {0x02, 0x28})) wire.push_back(b);
    // Data behind the foreign record must not come out. Its bytes run from 50 to 59, so a leak
    // would differ from the 0 to 9 expected.
    for (uint8_t b : record(0x17, counting(10, 50))) wire.push_back(b);
    // One byte at a time, the end has to be remembered across calls; all at once, it has to be
    // found inside a buffer whose first record is still delivered.
    for (size_t piece : {size_t{1}, wire.size()}) {
      TlsRecordDecoder decoder;
      EXPECT_EQ(decode_in_pieces(decoder, wire, piece), counting(10, 0)) << "type " << int(type);
      EXPECT_TRUE(decoder.ended());
    }
  }
}

TEST(TlsRecordDecoder, TellsWhereTheStreamStands) {
  TlsRecordDecoder decoder;
  // Three of the header's five bytes. The decoder has to keep them, as the length comes only with
  // the next call.
  Bytes head{0x17, 0x03, 0x03};
  decoder.decode(head);
  EXPECT_EQ(decoder.boundary(), TlsRecordDecoder::Boundary::header);
  EXPECT_EQ(decoder.header_bytes(), 3u);
  // Completes the header with length 00 0A, ten bytes, and brings three of them. decode returns 3
  // because header bytes are not payload, and 10 - 3 = 7 are still to come.
  Bytes rest{0x00, 0x0A, 1, 2, 3};
  EXPECT_EQ(decoder.decode(rest), 3u);
  EXPECT_EQ(decoder.boundary(), TlsRecordDecoder::Boundary::body);
  EXPECT_EQ(decoder.body_left(), 7u);
  EXPECT_FALSE(decoder.skipping());
}

}  // namespace
}  // namespace corvane
