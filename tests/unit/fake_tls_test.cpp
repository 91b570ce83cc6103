// Fake TLS: the hello check against our own test client and captured real clients, the
// server's answer, record framing, and the record reader under every way bytes can arrive.
#include "protocol/fake_tls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "support/bytes.hpp"
#include "support/fake_tls_client.hpp"

namespace corvane {
namespace {

using testing::counting;
using testing::from_hex;
using testing::record;

using testing::FakeTlsHelloParams;
using testing::HELLO_RANDOM_AT;

constexpr std::array<uint8_t, 16> SECRET{0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                                         0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
constexpr uint32_t HELLO_TIME = 1700000000;

Bytes hello_at(uint32_t time, size_t session_id_len = 32) {
  FakeTlsHelloParams params;
  params.unix_time = time;
  params.session_id_len = session_id_len;
  return testing::make_fake_tls_hello(SECRET, params);
}

// ---- verify_client_hello -------------------------------------------------------------------------

struct ClockCase {
  const char* name;
  int64_t clock_offset;  // the proxy's clock minus the hello's
  bool accepted;
};

class ClockSkewTest : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ClockSkewTest, TimestampWithinTwoMinutesEitherWay) {
  const auto& c = GetParam();
  auto hello = verify_client_hello(hello_at(HELLO_TIME), SECRET, int64_t{HELLO_TIME} + c.clock_offset);
  ASSERT_EQ(hello.has_value(), c.accepted);
  if (hello) {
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
  EXPECT_TRUE(std::equal(hello->client_random.begin(), hello->client_random.end(), record.begin() + HELLO_RANDOM_AT));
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
  short_record.resize(42);
  EXPECT_FALSE(verify_client_hello(short_record, SECRET, HELLO_TIME));
  EXPECT_FALSE(verify_client_hello({}, SECRET, HELLO_TIME));
}

TEST(VerifyClientHello, EveryByteIsCoveredExceptTheMaskedClock) {
  const Bytes record = hello_at(HELLO_TIME);
  for (size_t i = 0; i < record.size(); ++i) {
    Bytes changed = record;
    changed[i] ^= 0x80;
    const bool clock_byte = i >= HELLO_RANDOM_AT + 28 && i < HELLO_RANDOM_AT + 32;
    if (!clock_byte) {
      EXPECT_FALSE(verify_client_hello(changed, SECRET, HELLO_TIME)) << "byte " << i << " changed unnoticed";
      continue;
    }
    // The last four bytes of the random carry the clock: changing one moves the timestamp.
    const uint32_t moved = HELLO_TIME ^ (uint32_t{0x80} << (8 * (i - HELLO_RANDOM_AT - 28)));
    EXPECT_FALSE(verify_client_hello(changed, SECRET, HELLO_TIME)) << "byte " << i;
    auto hello = verify_client_hello(changed, SECRET, moved);
    ASSERT_TRUE(hello) << "byte " << i;
    EXPECT_EQ(hello->timestamp, moved);
  }
}

// Hellos captured from real Telegram clients (all with one secret); the ok ones must verify at
// their own time, the bad one (a changed session id byte) must not.
struct RealHello {
  const char* name;
  bool ok;
  uint32_t time;
  const char* record;
  const char* random;
  const char* session_id;
};

constexpr const char* REAL_CLIENT_SECRET = "367a189aee18fa31c190054efd4a8e95";

class RealClientHelloTest : public ::testing::TestWithParam<RealHello> {};

TEST_P(RealClientHelloTest, VerifiesExactlyWhenTheCaptureSaysSo) {
  const auto& v = GetParam();
  const Bytes secret = from_hex(REAL_CLIENT_SECRET);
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

const RealHello REAL_HELLOS[] = {
    {"bad-fa2e46cdb33e2a1b", false, 1617181365,
     "1603010200010001fc03035ef08f7376806c76e144bbf49149b2e817cf64e1afb2eb1e779fc736c29710fb204add81676b873059"
     "f7076b6b0f58df76da63a0938e83a24178b8457320800aae0034130313011302c02cc02bc024c023c00ac009cca9c030c02fc028"
     "c027c014c013cca8009d009c003d003c0035002fc008c012000a0100017fff010001000000001b001900001673746f726167652e"
     "676f6f676c65617069732e636f6d00170000000d00180016040308040401050302030805080505010806060102010005000500d0"
     "000000337400000012000000100030002e0268320568322d31360568322d31350568322d313408737064792f332e310673706479"
     "2f3308687474702f312e31000b00020100003300260024001d002007fee82f1f491252002ec2c94bdd47d903725351f4a2c2b021"
     "47a556776c2f22002d00020101002b0009080304030303020301000a000a0008001d001700180019001500a10000000000000000"
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
     "5ef08f7376806c76e144bbf49149b2e817cf64e1afb2eb1e779fc736c29710fb",
     "4add81676b873059f7076b6b0f58df76da63a0938e83a24178b84573208c0aae"},
    {"ok-19dfe38384b9884b", true, 1617181365,
     "1603010200010001fc03035ef08f7376806c76e144bbf49149b2e817cf64e1afb2eb1e779fc736c29710fb204add81676b873059"
     "f7076b6b0f58df76da63a0938e83a24178b84573208c0aae0034130313011302c02cc02bc024c023c00ac009cca9c030c02fc028"
     "c027c014c013cca8009d009c003d003c0035002fc008c012000a0100017fff010001000000001b001900001673746f726167652e"
     "676f6f676c65617069732e636f6d00170000000d0018001604030804040105030203080508050501080606010201000500050100"
     "000000337400000012000000100030002e0268320568322d31360568322d31350568322d313408737064792f332e310673706479"
     "2f3308687474702f312e31000b00020100003300260024001d002007fee82f1f491252002ec2c94bdd47d903725351f4a2c2b021"
     "47a556776c2f22002d00020101002b0009080304030303020301000a000a0008001d001700180019001500a10000000000000000"
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
     "5ef08f7376806c76e144bbf49149b2e817cf64e1afb2eb1e779fc736c29710fb",
     "4add81676b873059f7076b6b0f58df76da63a0938e83a24178b84573208c0aae"},
    {"ok-48f8a72a56f3174a", true, 1617181352,
     "1603010200010001fc0303a1812edf78e5fb341b50a32d41b57538707481720cdb2d9aabd898d105f5da8b20146a80dd9158ad29"
     "63fffc65ee56a698d9fae0af7f30ada64371c9506bcffbc80034130313011302c02cc02bc024c023c00ac009cca9c030c02fc028"
     "c027c014c013cca8009d009c003d003c0035002fc008c012000a0100017fff010001000000001b001900001673746f726167652e"
     "676f6f676c65617069732e636f6d00170000000d0018001604030804040105030203080508050501080606010201000500050100"
     "000000337400000012000000100030002e0268320568322d31360568322d31350568322d313408737064792f332e310673706479"
     "2f3308687474702f312e31000b00020100003300260024001d00206ba0a872914ff10778602151f6991a0abf7ba68d802e3d0fe6"
     "723d3676f75163002d00020101002b0009080304030303020301000a000a0008001d001700180019001500a10000000000000000"
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
     "a1812edf78e5fb341b50a32d41b57538707481720cdb2d9aabd898d105f5da8b",
     "146a80dd9158ad2963fffc65ee56a698d9fae0af7f30ada64371c9506bcffbc8"},
    {"ok-651054256093c6cd", true, 1617181352,
     "1603010200010001fc0303e55e6c4a9ae4fed148832fb1d4178a34684b94592a7e080ba6037b198380d6ba208f1af877a3d73c39"
     "3e2f0c77594a7dc2f8fc4c694ec4476b449d3277227df87f0034130313011302c02cc02bc024c023c00ac009cca9c030c02fc028"
     "c027c014c013cca8009d009c003d003c0035002fc008c012000a0100017fff010001000000001b001900001673746f726167652e"
     "676f6f676c65617069732e636f6d00170000000d0018001604030804040105030203080508050501080606010201000500050100"
     "000000337400000012000000100030002e0268320568322d31360568322d31350568322d313408737064792f332e310673706479"
     "2f3308687474702f312e31000b00020100003300260024001d0020aee9406aa51d29e55833417ea6eea89ff87a2c1a4ecb338a1b"
     "8c4520a728164e002d00020101002b0009080304030303020301000a000a0008001d001700180019001500a10000000000000000"
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
     "e55e6c4a9ae4fed148832fb1d4178a34684b94592a7e080ba6037b198380d6ba",
     "8f1af877a3d73c393e2f0c77594a7dc2f8fc4c694ec4476b449d3277227df87f"},
    {"ok-79d01ef18a9d2621", true, 1617181365,
     "1603010200010001fc0303f3196394e8640e591a7c4179beedded6bddf5af87c017e78f300b784b677b33420d34baf0d82a71726"
     "452b27f71e52f058608ec9e1ec3c5894e5467e16ce690c050034130313011302c02cc02bc024c023c00ac009cca9c030c02fc028"
     "c027c014c013cca8009d009c003d003c0035002fc008c012000a0100017fff010001000000001b001900001673746f726167652e"
     "676f6f676c65617069732e636f6d00170000000d0018001604030804040105030203080508050501080606010201000500050100"
     "000000337400000012000000100030002e0268320568322d31360568322d31350568322d313408737064792f332e310673706479"
     "2f3308687474702f312e31000b00020100003300260024001d0020ffd3fbd78d0db4ace3c83c017fdf663b2d7e16344f00f1d335"
     "0f56c4738aa55e002d00020101002b0009080304030303020301000a000a0008001d001700180019001500a10000000000000000"
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
     "f3196394e8640e591a7c4179beedded6bddf5af87c017e78f300b784b677b334",
     "d34baf0d82a71726452b27f71e52f058608ec9e1ec3c5894e5467e16ce690c05"},
    {"ok-7a5569f05b118145", true, 1617181352,
     "1603010200010001fc0303ce36b730b67c58649fb1046d3d5ef9fad63a81b2b7cca3e2d52cbb48105a7e0e20a8fbaddb232a5daf"
     "7318b208ffcef6490ddde137eaa34ba80dbeeda6445f06700034130313011302c02cc02bc024c023c00ac009cca9c030c02fc028"
     "c027c014c013cca8009d009c003d003c0035002fc008c012000a0100017fff010001000000001b001900001673746f726167652e"
     "676f6f676c65617069732e636f6d00170000000d0018001604030804040105030203080508050501080606010201000500050100"
     "000000337400000012000000100030002e0268320568322d31360568322d31350568322d313408737064792f332e310673706479"
     "2f3308687474702f312e31000b00020100003300260024001d00205ef88b440a80609f3138b76572c52195d2385e5d20fecf7ecb"
     "642b77cada3c48002d00020101002b0009080304030303020301000a000a0008001d001700180019001500a10000000000000000"
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
     "ce36b730b67c58649fb1046d3d5ef9fad63a81b2b7cca3e2d52cbb48105a7e0e",
     "a8fbaddb232a5daf7318b208ffcef6490ddde137eaa34ba80dbeeda6445f0670"},
    {"ok-grease-first", true, 1617181365,
     "1603010202010001fe0303c384da0df620fda50a771d688baf2fc4c2af1c973344dbed451a692c44f378d1204add81676b873059"
     "f7076b6b0f58df76da63a0938e83a24178b84573208c0aae00365a5a130313011302c02cc02bc024c023c00ac009cca9c030c02f"
     "c028c027c014c013cca8009d009c003d003c0035002fc008c012000a0100017fff010001000000001b001900001673746f726167"
     "652e676f6f676c65617069732e636f6d00170000000d001800160403080404010503020308050805050108060601020100050005"
     "0100000000337400000012000000100030002e0268320568322d31360568322d31350568322d313408737064792f332e31067370"
     "64792f3308687474702f312e31000b00020100003300260024001d002007fee82f1f491252002ec2c94bdd47d903725351f4a2c2"
     "b02147a556776c2f22002d00020101002b0009080304030303020301000a000a0008001d001700180019001500a1000000000000"
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
     "c384da0df620fda50a771d688baf2fc4c2af1c973344dbed451a692c44f378d1",
     "4add81676b873059f7076b6b0f58df76da63a0938e83a24178b84573208c0aae"},
};

INSTANTIATE_TEST_SUITE_P(Captured, RealClientHelloTest, ::testing::ValuesIn(REAL_HELLOS), [](const auto& test) {
  std::string name = test.param.name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

// ---- build_server_hello --------------------------------------------------------------------------

TEST(BuildServerHello, AnswersPassTheIndependentCheck) {
  std::set<size_t> sizes;
  for (size_t session_id_len : {size_t{32}, size_t{0}}) {
    for (int i = 0; i < 100; ++i) {
      const Bytes record = hello_at(HELLO_TIME, session_id_len);
      auto hello = verify_client_hello(record, SECRET, HELLO_TIME);
      ASSERT_TRUE(hello);
      const Bytes answer = build_server_hello(SECRET, hello->client_random, hello->session_id);
      ASSERT_TRUE(testing::check_server_answer(SECRET, record, answer)) << "session id of " << session_id_len;
      ASSERT_GE(answer.size(), 2038u);
      ASSERT_LE(answer.size(), 2238u);
      sizes.insert(answer.size());
    }
  }
  EXPECT_GT(sizes.size(), 20u) << "the filler's length does not vary";
}

TEST(BuildServerHello, FillerLengthSpansItsWholeRange) {
  // The length is drawn from the random source's first two bytes.
  for (auto [draw, expected] :
       {std::pair{0, 1900}, std::pair{200, 2100}, std::pair{201, 1900}, std::pair{65535, 1909}}) {
    bool first = true;
    RandomFill fill = [&, draw = draw](std::span<uint8_t> out) {
      std::fill(out.begin(), out.end(), uint8_t{0xAB});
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
  const std::vector<std::pair<size_t, std::vector<size_t>>> cases = {
      {0, {}}, {1, {1}}, {16384, {16384}}, {16385, {16384, 1}}, {40000, {16384, 16384, 7232}}};
  for (const auto& [size, lengths] : cases) {
    Bytes payload(size);
    std::mt19937 rng(static_cast<uint32_t>(size));
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    const Bytes wire = wrap_tls_record(payload);
    std::vector<size_t> seen;
    for (size_t at = 0; at + 5 <= wire.size(); at += 5 + seen.back()) {
      EXPECT_EQ(wire[at], 0x17);
      EXPECT_EQ(wire[at + 1], 0x03);
      EXPECT_EQ(wire[at + 2], 0x03);
      seen.push_back(size_t{wire[at + 3]} << 8 | wire[at + 4]);
    }
    EXPECT_EQ(seen, lengths) << size << " bytes";
    Bytes unwrapped;
    testing::TlsRecordReader reader;
    reader.feed(wire, unwrapped);
    EXPECT_EQ(unwrapped, payload) << size << " bytes";
  }
}

// ---- TlsRecordDecoder ----------------------------------------------------------------------------

TEST(TlsRecordHeader, WrittenWithVersion33AndReadWhateverTheVersion) {
  const auto header = tls_header(TLS_RECORD_APPDATA, 0x4011);
  EXPECT_EQ(Bytes(header.begin(), header.end()), (Bytes{0x17, 0x03, 0x03, 0x40, 0x11}));
  const std::array<uint8_t, 5> hello{0x16, 0x03, 0x01, 0xFF, 0xFE};
  const TlsRecordHeader parsed = parse_tls_header(hello);
  EXPECT_EQ(parsed.type, 0x16);
  EXPECT_EQ(parsed.length, 0xFFFE);
}

// Feeds `wire` to a decoder in pieces of `piece` bytes and collects the payload.
Bytes decode_in_pieces(TlsRecordDecoder& decoder, const Bytes& wire, size_t piece) {
  Bytes payload;
  for (size_t at = 0; at < wire.size(); at += piece) {
    Bytes chunk(wire.begin() + at, wire.begin() + std::min(wire.size(), at + piece));
    const size_t n = decoder.decode(chunk);
    payload.insert(payload.end(), chunk.begin(), chunk.begin() + n);
  }
  return payload;
}

TEST(TlsRecordDecoder, PayloadSurvivesEverySplitOfTheStream) {
  // CCS first (as clients send it), empty and tiny records, one full-sized one.
  Bytes wire = record(0x14, {0x01});
  for (const Bytes& body : {Bytes{}, counting(100, 0), counting(1, 7), Bytes{}, counting(16384, 3)})
    for (uint8_t b : record(0x17, body)) wire.push_back(b);
  for (uint8_t b : record(0x14, {0x01})) wire.push_back(b);
  for (uint8_t b : record(0x17, counting(300, 9))) wire.push_back(b);
  Bytes expected = counting(100, 0);
  for (const Bytes& part : {counting(1, 7), counting(16384, 3), counting(300, 9)})
    expected.insert(expected.end(), part.begin(), part.end());

  for (size_t piece : {size_t{1}, size_t{2}, size_t{4}, size_t{5}, size_t{6}, size_t{7}, size_t{99}, size_t{105},
                       size_t{4096}, size_t{16389}, wire.size()}) {
    TlsRecordDecoder decoder;
    EXPECT_EQ(decode_in_pieces(decoder, wire, piece), expected) << "pieces of " << piece;
    EXPECT_FALSE(decoder.ended());
    EXPECT_EQ(decoder.boundary(), TlsRecordDecoder::Boundary::record) << "pieces of " << piece;
  }
}

TEST(TlsRecordDecoder, AnyOtherRecordTypeEndsTheStreamAfterThePayloadBeforeIt) {
  for (uint8_t type : {uint8_t{0x15}, uint8_t{0x16}, uint8_t{0x00}, uint8_t{0xFF}}) {
    Bytes wire = record(0x17, counting(10, 0));
    for (uint8_t b : record(type, {0x02, 0x28})) wire.push_back(b);
    for (uint8_t b : record(0x17, counting(10, 50))) wire.push_back(b);
    for (size_t piece : {size_t{1}, wire.size()}) {
      TlsRecordDecoder decoder;
      EXPECT_EQ(decode_in_pieces(decoder, wire, piece), counting(10, 0)) << "type " << int(type);
      EXPECT_TRUE(decoder.ended());
    }
  }
}

TEST(TlsRecordDecoder, TellsWhereTheStreamStands) {
  TlsRecordDecoder decoder;
  Bytes head{0x17, 0x03, 0x03};
  decoder.decode(head);
  EXPECT_EQ(decoder.boundary(), TlsRecordDecoder::Boundary::header);
  EXPECT_EQ(decoder.header_bytes(), 3u);
  Bytes rest{0x00, 0x0A, 1, 2, 3};
  EXPECT_EQ(decoder.decode(rest), 3u);
  EXPECT_EQ(decoder.boundary(), TlsRecordDecoder::Boundary::body);
  EXPECT_EQ(decoder.body_left(), 7u);
  EXPECT_FALSE(decoder.skipping());
}

}  // namespace
}  // namespace corvane
