#include "protocol/handshake.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>

#include "support/obfuscated_client.hpp"

namespace corvane {
namespace {

using testing::ObfuscatedClient;
using testing::Transport;

constexpr std::array<uint8_t, 16> SECRET{0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                                         0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
// Differs from SECRET in the lowest bit of the last byte, so a key derivation that dropped the end
// of the secret would be caught.
constexpr std::array<uint8_t, 16> OTHER_SECRET{0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                                               0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF1};

ProtoTag tag_of(Transport transport) {
  switch (transport) {
    case Transport::abridged:
      return PROTO_TAG_ABRIDGED;
    case Transport::intermediate:
      return PROTO_TAG_INTERMEDIATE;
    case Transport::padded_intermediate:
      return PROTO_TAG_SECURE;
  }
  return {};
}

std::string transport_name(Transport transport) {
  switch (transport) {
    case Transport::abridged:
      return "abridged";
    case Transport::intermediate:
      return "intermediate";
    case Transport::padded_intermediate:
      return "padded";
  }
  return "unknown";
}

// Wraps at 256. Because 29 is odd, the sequence passes through all 256 values before it repeats,
// so lost or shifted bytes show up.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 29);
  return out;
}

// ---- Client inits made by the independent test client -------------------------------------------

struct ClientCase {
  Transport transport;
  // Not negative here: the media flag is kept apart, while the init has one signed 16-bit index
  // that is negative for media. An int16_t would be too small, since 32768 with media stands for
  // -32768.
  int dc;
  bool media;
};

class HandshakeClientTest : public ::testing::TestWithParam<ClientCase> {};

TEST_P(HandshakeClientTest, ValidatesToTheClientsDcMediaFlagAndTag) {
  const auto& c = GetParam();
  ObfuscatedClient client(SECRET, c.dc, c.media, c.transport);

  auto hello = try_handshake(client.init(), SECRET);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->dc, c.dc);
  EXPECT_EQ(hello->is_media, c.media);
  EXPECT_EQ(hello->tag, tag_of(c.transport));
  // prekey_iv is the raw key and IV from the init, not yet mixed with the secret; build_crypto_ctx
  // is given the secret separately.
  EXPECT_TRUE(std::equal(hello->prekey_iv.begin(), hello->prekey_iv.end(), client.init().begin() + SKIP_LEN));
}

TEST_P(HandshakeClientTest, AnotherSecretYieldsNothing) {
  const auto& c = GetParam();
  ObfuscatedClient client(SECRET, c.dc, c.media, c.transport);
  // The init holds no secret to compare. A wrong one leads to a wrong key, the tag decrypts to
  // noise, and it is the tag that fails.
  EXPECT_FALSE(try_handshake(client.init(), OTHER_SECRET).has_value());
}

// DC 0 and the extremes of the signed 16-bit index pass too: the init has nothing else to check.
INSTANTIATE_TEST_SUITE_P(
    Handshake, HandshakeClientTest,
    ::testing::Values(ClientCase{Transport::abridged, 1, false}, ClientCase{Transport::abridged, 4, true},
                      ClientCase{Transport::intermediate, 2, false}, ClientCase{Transport::intermediate, 5, true},
                      ClientCase{Transport::padded_intermediate, 2, true},
                      ClientCase{Transport::padded_intermediate, 3, false},
                      ClientCase{Transport::padded_intermediate, 203, false}, ClientCase{Transport::abridged, 0, false},
                      ClientCase{Transport::intermediate, 32767, false},
                      ClientCase{Transport::padded_intermediate, 32768, true}),
    [](const auto& param_info) {
      const ClientCase& c = param_info.param;
      return transport_name(c.transport) + "_dc" + std::to_string(c.dc) + (c.media ? "_media" : "");
    });

TEST(HandshakeRejects, TagsThatAreNoTransport) {
  // Real tags with one wrong last byte, all three markers mixed in one word, plain zeros, and a
  // lone EF followed by zeros. All four bytes have to match.
  const std::array<std::array<uint8_t, 4>, 6> bad_tags{{
      {0xEF, 0xEF, 0xEF, 0xEE},
      {0xEE, 0xEE, 0xEE, 0xEF},
      {0xDD, 0xDD, 0xDD, 0xDE},
      {0xDD, 0xEE, 0xEF, 0xDD},
      {0x00, 0x00, 0x00, 0x00},
      {0xEF, 0x00, 0x00, 0x00},
  }};
  for (const auto& tag : bad_tags) {
    SCOPED_TRACE(::testing::PrintToString(tag));
    // The last argument replaces the tag inside an otherwise valid init made with the right
    // secret, so the tag alone can be the cause of the refusal.
    ObfuscatedClient client(SECRET, 2, false, Transport::intermediate, tag);
    EXPECT_FALSE(try_handshake(client.init(), SECRET).has_value());
  }
}

TEST(HandshakeRejects, InitsOfAnotherLength) {
  ObfuscatedClient client(SECRET, 2, false, Transport::intermediate);
  // The first 64 bytes stay a valid init, so a check that read just a prefix would wrongly accept
  // the 65-byte one.
  Bytes longer(client.init().begin(), client.init().end());
  longer.push_back(0);
  EXPECT_FALSE(try_handshake(ByteView(longer).first(63), SECRET).has_value());
  EXPECT_FALSE(try_handshake(longer, SECRET).has_value());
  EXPECT_FALSE(try_handshake(ByteView{}, SECRET).has_value());
}

// ---- Inits captured from real clients --------------------------------------------------------

// Two handshakes of a real client with one secret, each followed by bytes the client sent
// (`from_client` and what they decrypt to) and by bytes sent to it (`to_client` and what they
// become). A mistake this project's own client shares with the proxy cannot hide here.
struct RealClientVector {
  const char* name;
  std::array<uint8_t, 16> secret;
  // The whole 64-byte init as sent. It used up the first 64 bytes of the client's keystream, so
  // from_client_cipher continues at position 64, while the stream to the client starts at 0.
  Init init;
  Bytes from_client_cipher;
  Bytes from_client_plain;
  Bytes to_client_plain;
  Bytes to_client_cipher;
};

const RealClientVector REAL_CLIENT_VECTORS[] = {
    {"snapshot_4529d557",
     {0x36, 0x7A, 0x18, 0x9A, 0xEE, 0x18, 0xFA, 0x31, 0xC1, 0x90, 0x05, 0x4E, 0xFD, 0x4A, 0x8E, 0x95},
     {0x80, 0x37, 0x17, 0xC1, 0xA3, 0x18, 0xE1, 0x1C, 0x25, 0x47, 0xE9, 0xC9, 0xC3, 0xE2, 0x0B, 0x0E,
      0xBD, 0x76, 0xDD, 0x42, 0x47, 0x1E, 0x38, 0xC4, 0xFD, 0x4E, 0x69, 0x17, 0x89, 0xBF, 0x63, 0x4E,
      0x00, 0x98, 0x7E, 0xE5, 0x12, 0x91, 0x0B, 0xE9, 0x46, 0x11, 0x9C, 0x86, 0x03, 0x6C, 0x39, 0x4E,
      0x1D, 0x20, 0xF1, 0x73, 0x54, 0xE8, 0xCE, 0x23, 0xEF, 0x36, 0x52, 0x49, 0x87, 0xC4, 0x4C, 0xA3},
     {0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67},
     {0xE3, 0x06, 0x63, 0xEA, 0x65, 0x14, 0x7B},
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A},
     {0xC1, 0x95, 0x77, 0x4D, 0x1D, 0xFD, 0x97, 0xD9, 0xD1, 0xA1}},
    {"snapshot_585c944d",
     {0x36, 0x7A, 0x18, 0x9A, 0xEE, 0x18, 0xFA, 0x31, 0xC1, 0x90, 0x05, 0x4E, 0xFD, 0x4A, 0x8E, 0x95},
     {0x33, 0x65, 0xB2, 0xC5, 0xE8, 0xB0, 0x21, 0x00, 0x7E, 0x64, 0xE1, 0x71, 0x37, 0x34, 0x8D, 0x1E,
      0xDB, 0xBD, 0x39, 0xD1, 0x12, 0x91, 0xFC, 0x6F, 0xDC, 0x99, 0x0A, 0x16, 0x29, 0x82, 0xC5, 0x4A,
      0x18, 0x03, 0x70, 0x43, 0xFD, 0x09, 0x7D, 0x9D, 0x70, 0x7F, 0x38, 0x8A, 0x27, 0x08, 0xA2, 0xD4,
      0x28, 0x27, 0x12, 0xD1, 0x5C, 0xD9, 0xD8, 0xFE, 0xBF, 0xFB, 0x9A, 0x10, 0xF4, 0x62, 0x3C, 0x60},
     {0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67},
     {0x42, 0x42, 0x2F, 0xC0, 0x64, 0x03, 0x80},
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A},
     {0xB7, 0x30, 0x30, 0xAC, 0x2C, 0xF4, 0xD2, 0x87, 0x44, 0x46}},
};

class HandshakeRealClientTest : public ::testing::TestWithParam<RealClientVector> {};

TEST_P(HandshakeRealClientTest, ValidatesToDc2PaddedIntermediate) {
  const auto& v = GetParam();
  auto hello = try_handshake(v.init, v.secret);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->dc, 2);
  EXPECT_FALSE(hello->is_media);
  EXPECT_EQ(hello->tag, PROTO_TAG_SECURE);
  EXPECT_TRUE(std::equal(hello->prekey_iv.begin(), hello->prekey_iv.end(), v.init.begin() + SKIP_LEN));

  EXPECT_FALSE(try_handshake(v.init, OTHER_SECRET).has_value());
}

TEST_P(HandshakeRealClientTest, ClientStreamsMatchTheCapturedTraffic) {
  const auto& v = GetParam();
  auto hello = try_handshake(v.init, v.secret);
  ASSERT_TRUE(hello.has_value());
  // The relay init is random here and matters only to the streams on Telegram's side. The two
  // client streams come from prekey_iv and the secret, so they can be compared with a capture.
  CryptoCtx ctx = build_crypto_ctx(hello->prekey_iv, v.secret, generate_relay_init(hello->tag, 2));

  EXPECT_EQ(ctx.clt_dec.update(v.from_client_cipher), v.from_client_plain);
  EXPECT_EQ(ctx.clt_enc.update(v.to_client_plain), v.to_client_cipher);
}

INSTANTIATE_TEST_SUITE_P(Handshake, HandshakeRealClientTest, ::testing::ValuesIn(REAL_CLIENT_VECTORS),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- The relay init ------------------------------------------------------------------------

// A random source that hands out scripted 64-byte draws in order, so a test decides exactly which
// draws are reserved and can count how often the init was redrawn. Smaller requests (the tail's
// random bytes) get a fixed filler.
class ScriptedRandom {
 public:
  explicit ScriptedRandom(std::deque<Init> draws) : draws_(std::move(draws)) {}

  // The returned function points back at this object and must not outlive it. Its copies share one
  // script and one counter.
  RandomFill fill() {
    return [this](std::span<uint8_t> out) {
      if (out.size() != HANDSHAKE_LEN) {
        std::fill(out.begin(), out.end(), uint8_t{0x5A});
        return;
      }
      ++full_draws_;
      // Running out is reported as a failure but still answered with 0x42 bytes, an acceptable
      // init, so a generator that keeps redrawing stops here instead of looping forever.
      if (draws_.empty()) {
        ADD_FAILURE() << "relay init drew more than the scripted draws";
        std::fill(out.begin(), out.end(), uint8_t{0x42});
        return;
      }
      std::copy(draws_.front().begin(), draws_.front().end(), out.begin());
      draws_.pop_front();
    };
  }
  int full_draws() const { return full_draws_; }

 private:
  std::deque<Init> draws_;
  int full_draws_ = 0;
};

// Starts 11 36 5B 80 A5 CA EF 14: no reserved opening, and a second word that is not zero. It is
// therefore kept on the first draw, and a test has to change just the bytes it is about.
Init acceptable_draw() {
  Init draw{};
  for (size_t i = 0; i < draw.size(); ++i) draw[i] = static_cast<uint8_t>(0x11 + i * 37);
  return draw;
}

Init with_bytes(Init draw, size_t at, std::initializer_list<uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), draw.begin() + static_cast<std::ptrdiff_t>(at));
  return draw;
}

// The relay init decrypted as Telegram does: from keystream position 0 with the init's own key
// material, no hashing and no secret.
Init decrypt_relay_init(const Init& relay) {
  ByteView view(relay);
  // The whole init has to run through the stream although the tests read just the tail, because
  // the tail was encrypted at its own offset in the keystream. The bytes before it come out as
  // noise.
  CtrStream stream(view.subspan(SKIP_LEN, PREKEY_LEN), view.subspan(SKIP_LEN + PREKEY_LEN, IV_LEN));
  Init plain{};
  stream.update(relay, plain);
  return plain;
}

struct ReservedCase {
  const char* name;
  Init draw;
};

class RelayInitReservedTest : public ::testing::TestWithParam<ReservedCase> {};

TEST_P(RelayInitReservedTest, IsRedrawnWhole) {
  const Init good = acceptable_draw();
  // Two reserved draws in a row prove that redrawing is a loop and not a single second try; the
  // third draw is the first that can be kept.
  ScriptedRandom random({GetParam().draw, GetParam().draw, good});

  Init relay = generate_relay_init(PROTO_TAG_SECURE, 2, random.fill());

  EXPECT_EQ(random.full_draws(), 3);
  // Compared only up to the tag position, because the tail behind it is overwritten with encrypted
  // bytes.
  EXPECT_TRUE(std::equal(relay.begin(), relay.begin() + PROTO_TAG_POS, good.begin()));
}

INSTANTIATE_TEST_SUITE_P(
    RelayInit, RelayInitReservedTest,
    ::testing::Values(ReservedCase{"first_byte_ef", with_bytes(acceptable_draw(), 0, {0xEF})},
                      ReservedCase{"tls_record", with_bytes(acceptable_draw(), 0, {0x16, 0x03, 0x01, 0x02})},
                      ReservedCase{"get", with_bytes(acceptable_draw(), 0, {'G', 'E', 'T', ' '})},
                      ReservedCase{"head", with_bytes(acceptable_draw(), 0, {'H', 'E', 'A', 'D'})},
                      ReservedCase{"post", with_bytes(acceptable_draw(), 0, {'P', 'O', 'S', 'T'})},
                      ReservedCase{"options", with_bytes(acceptable_draw(), 0, {'O', 'P', 'T', 'I'})},
                      ReservedCase{"padded_tag", with_bytes(acceptable_draw(), 0, {0xDD, 0xDD, 0xDD, 0xDD})},
                      ReservedCase{"intermediate_tag", with_bytes(acceptable_draw(), 0, {0xEE, 0xEE, 0xEE, 0xEE})},
                      ReservedCase{"second_word_zero", with_bytes(acceptable_draw(), 4, {0, 0, 0, 0})}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Draws that only resemble a reserved pattern are kept: redrawing them would bias the init.
TEST(RelayInit, NearMissesAreKeptOnTheFirstDraw) {
  // The counterparts of the cases above: EF in second place, openings with one byte changed, and
  // zeros at bytes 0 to 3 and 8 to 11, on either side of the word where they are reserved.
  const Init near_misses[] = {
      with_bytes(acceptable_draw(), 0, {0x00, 0xEF, 0xEF, 0xEF}),
      with_bytes(acceptable_draw(), 0, {0xEE, 0xEE, 0xEE, 0xEF}),
      with_bytes(acceptable_draw(), 0, {0xDD, 0xDD, 0xDD, 0x00}),
      with_bytes(acceptable_draw(), 0, {'G', 'E', 'T', '/'}),
      with_bytes(acceptable_draw(), 0, {0x16, 0x03, 0x01, 0x03}),
      with_bytes(acceptable_draw(), 4, {0, 0, 0, 1}),
      with_bytes(acceptable_draw(), 0, {0, 0, 0, 0}),
      with_bytes(acceptable_draw(), 8, {0, 0, 0, 0}),
  };
  for (const auto& draw : near_misses) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<uint8_t>(draw.begin(), draw.begin() + 12)));
    ScriptedRandom random({draw});
    Init relay = generate_relay_init(PROTO_TAG_ABRIDGED, 1, random.fill());
    EXPECT_EQ(random.full_draws(), 1);
    EXPECT_TRUE(std::equal(relay.begin(), relay.begin() + PROTO_TAG_POS, draw.begin()));
  }
}

struct TailCase {
  ProtoTag tag;
  int16_t dc_idx;
};

class RelayInitTailTest : public ::testing::TestWithParam<TailCase> {};

TEST_P(RelayInitTailTest, DecryptsFromPositionZeroToTagAndDcIndex) {
  const auto& c = GetParam();
  const Init good = acceptable_draw();
  ScriptedRandom random({good});

  Init relay = generate_relay_init(c.tag, c.dc_idx, random.fill());
  Init plain = decrypt_relay_init(relay);

  EXPECT_TRUE(std::equal(relay.begin(), relay.begin() + PROTO_TAG_POS, good.begin()));
  EXPECT_TRUE(std::equal(c.tag.begin(), c.tag.end(), plain.begin() + PROTO_TAG_POS));
  // The index is little-endian and signed: -3 is stored as FD FF, which joins to 65533 and turns
  // back into -3 in 16 bits.
  EXPECT_EQ(static_cast<int16_t>(plain[DC_IDX_POS] | plain[DC_IDX_POS + 1] << 8), c.dc_idx);
  // The tail travels encrypted, never as the plain tag.
  EXPECT_FALSE(std::equal(c.tag.begin(), c.tag.end(), relay.begin() + PROTO_TAG_POS));
}

TEST_P(RelayInitTailTest, FromTheSystemSourceValidatesLikeAClientInit) {
  const auto& c = GetParam();
  Init relay = generate_relay_init(c.tag, c.dc_idx);
  Init plain = decrypt_relay_init(relay);
  EXPECT_TRUE(std::equal(c.tag.begin(), c.tag.end(), plain.begin() + PROTO_TAG_POS));
  EXPECT_EQ(static_cast<int16_t>(plain[DC_IDX_POS] | plain[DC_IDX_POS + 1] << 8), c.dc_idx);
  // Two inits from the system source must differ; equal ones would mean that the source repeats
  // itself, and the key material with it.
  EXPECT_NE(Init(generate_relay_init(c.tag, c.dc_idx)), relay);
}

INSTANTIATE_TEST_SUITE_P(RelayInit, RelayInitTailTest,
                         ::testing::Values(TailCase{PROTO_TAG_ABRIDGED, 1}, TailCase{PROTO_TAG_INTERMEDIATE, -3},
                                           TailCase{PROTO_TAG_SECURE, 203}, TailCase{PROTO_TAG_SECURE, -2},
                                           TailCase{PROTO_TAG_ABRIDGED, -32768}));

// ---- The four session streams, end to end ------------------------------------------------

// Telegram's side of the relay connection, built only from the relay init: it reads the init
// from position 0 and answers with the reversed key material.
class TelegramSide {
 public:
  explicit TelegramSide(const Init& relay)
      : from_proxy_(ByteView(relay).subspan(SKIP_LEN, PREKEY_LEN),
                    ByteView(relay).subspan(SKIP_LEN + PREKEY_LEN, IV_LEN)),
        to_proxy_(make_reverse(relay)) {
    // Decrypting the init moves from_proxy_ past its 64 bytes, to where the proxy's traffic
    // begins; without this step receive would return noise. to_proxy_ stays at 0, since nothing
    // has been sent that way yet.
    init_plain_ = from_proxy_.update(relay);
  }

  const Bytes& init_plain() const { return init_plain_; }
  Bytes receive(ByteView cipher) { return from_proxy_.update(cipher); }
  Bytes send(ByteView plain) { return to_proxy_.update(plain); }

 private:
  // Reverses key and IV as one block and then splits it again, so the new key begins with the
  // reversed IV. Reversing the two separately would give a different stream. It is static because
  // the constructor calls it before the object is complete.
  static CtrStream make_reverse(const Init& relay) {
    std::array<uint8_t, PREKEY_LEN + IV_LEN> rev{};
    std::reverse_copy(relay.begin() + SKIP_LEN, relay.begin() + PROTO_TAG_POS, rev.begin());
    return CtrStream(ByteView(rev).first(PREKEY_LEN), ByteView(rev).subspan(PREKEY_LEN, IV_LEN));
  }

  CtrStream from_proxy_;
  CtrStream to_proxy_;
  Bytes init_plain_;
};

class RelayStreamsTest : public ::testing::TestWithParam<ClientCase> {};

// Several rounds in both directions, interleaved and of odd sizes: a stream that started at the
// wrong position, or that one direction advanced for the other, garbles the first round.
TEST_P(RelayStreamsTest, CarryBytesBothWaysBetweenClientAndTelegram) {
  const auto& c = GetParam();
  ObfuscatedClient client(SECRET, c.dc, c.media, c.transport);
  auto hello = try_handshake(client.init(), SECRET);
  ASSERT_TRUE(hello.has_value());
  // Media is told by the sign alone, so DC 4 with media becomes index -4.
  auto dc_idx = static_cast<int16_t>(hello->is_media ? -hello->dc : hello->dc);
  Init relay = generate_relay_init(hello->tag, dc_idx);
  CryptoCtx ctx = build_crypto_ctx(hello->prekey_iv, SECRET, relay);
  TelegramSide telegram(relay);

  ASSERT_TRUE(std::equal(hello->tag.begin(), hello->tag.end(), telegram.init_plain().begin() + PROTO_TAG_POS));

  for (size_t round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Payloads of 4, 216, 428 and 640 bytes, multiples of 4 because the abridged framing counts in
    // 4-byte words.
    Bytes up = client.frame(pattern(4 * (round * 53 + 1), static_cast<uint8_t>(round)));
    Bytes up_plain = ctx.clt_dec.update(client.encrypt(up));
    EXPECT_EQ(up_plain, up);
    // Each leg is checked by itself: clt_dec must give what the client framed, and tg_enc must
    // turn that into what Telegram can read, so a failure tells which stream is off.
    EXPECT_EQ(telegram.receive(ctx.tg_enc.update(up_plain)), up);

    // 7, 108, 209 and 310 raw bytes without framing, as the ciphers do not look at structure.
    // Seeds from 0x80 keep the two directions' bytes apart.
    Bytes down = pattern(round * 101 + 7, static_cast<uint8_t>(0x80 + round));
    Bytes down_plain = ctx.tg_dec.update(telegram.send(down));
    EXPECT_EQ(down_plain, down);
    EXPECT_EQ(client.decrypt(ctx.clt_enc.update(down_plain)), down);
  }
}

INSTANTIATE_TEST_SUITE_P(RelayStreams, RelayStreamsTest,
                         ::testing::Values(ClientCase{Transport::abridged, 2, false},
                                           ClientCase{Transport::intermediate, 4, true},
                                           ClientCase{Transport::padded_intermediate, 5, false}),
                         [](const auto& param_info) {
                           const ClientCase& c = param_info.param;
                           return transport_name(c.transport) + "_dc" + std::to_string(c.dc) +
                                  (c.media ? "_media" : "");
                         });

TEST(RelayStreams, KeyMaterialOfAnotherLengthIsRejected) {
  Init relay = generate_relay_init(PROTO_TAG_SECURE, 2);
  Bytes prekey_iv(PREKEY_LEN + IV_LEN);
  // One byte short of the 48 of key and IV, then one short of the 64 of an init. The other lengths
  // are right in each call, so each check is tested on its own.
  EXPECT_THROW(build_crypto_ctx(ByteView(prekey_iv).first(47), SECRET, relay), std::invalid_argument);
  EXPECT_THROW(build_crypto_ctx(prekey_iv, SECRET, ByteView(relay).first(63)), std::invalid_argument);
}

}  // namespace
}  // namespace corvane
