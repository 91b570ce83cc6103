#include "protocol/splitter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>

#include "protocol/transport.hpp"

namespace corvane {
namespace {

using ::testing::ElementsAreArray;

constexpr uint32_t UNKNOWN_PROTO = 0x12345678;

// The standard fixes the output of mt19937 for a given seed, so a failing seed gives the same init
// on every platform.
Bytes relay_init_from(uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes init(HANDSHAKE_LEN);
  for (auto& b : init) b = static_cast<uint8_t>(rng());
  return init;
}

// The stream tg_enc produces after sending the relay init: what the splitter is fed.
class RelayKeystream {
 public:
  // The key is the PREKEY_LEN bytes after the first SKIP_LEN of the init, and the IV follows
  // directly after the key.
  explicit RelayKeystream(const Bytes& relay_init)
      : stream_(ByteView(relay_init).subspan(SKIP_LEN, PREKEY_LEN),
                ByteView(relay_init).subspan(SKIP_LEN + PREKEY_LEN, IV_LEN)) {
    // Enciphering a block of zeros moves the counter past the relay init, which used up the first
    // HANDSHAKE_LEN bytes of keystream. Without this step the data would be enciphered at another
    // stream position than the splitter expects.
    std::array<uint8_t, HANDSHAKE_LEN> skipped{};
    stream_.update(ZERO_64, skipped);
  }
  // Each call continues where the last one stopped, so data must be passed in stream order. In
  // counter mode enciphering and deciphering are the same XOR, so a second object made from the
  // same init turns the ciphertext back.
  Bytes apply(ByteView plain) { return stream_.update(plain); }

 private:
  CtrStream stream_;
};

// Lowest byte first, the order of the intermediate transports' length field: 0x80000010 becomes 10
// 00 00 80.
Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

Bytes fill(size_t n, uint8_t value = 0xA5) {
  return Bytes(n, value);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Everything the splitter handed out, copied before the views expire.
struct Fed {
  // One entry per call, kept even when the call gave no piece, so a test can tell in which call a
  // packet was completed.
  std::vector<std::vector<Bytes>> pieces_per_call;
  std::optional<Bytes> flushed;
  Bytes input;

  // Pieces in stream order. The flushed rest goes last because it holds the bytes no call had
  // handed out.
  std::vector<Bytes> all_pieces() const {
    std::vector<Bytes> out;
    for (const auto& call : pieces_per_call) out.insert(out.end(), call.begin(), call.end());
    if (flushed) out.push_back(*flushed);
    return out;
  }
  Bytes joined() const {
    Bytes out;
    for (const auto& p : all_pieces()) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
};

// A piece may lie in two buffers; the bytes of head come before those of body in the stream.
Bytes joined(const ws::Payload& piece) {
  Bytes out(piece.head.begin(), piece.head.end());
  out.insert(out.end(), piece.body.begin(), piece.body.end());
  return out;
}

// Copies every piece before returning, since the views need not outlast the next call on the
// splitter or the chunk itself.
void feed(MsgSplitter& splitter, ByteView cipher_chunk, Fed& fed) {
  fed.input.insert(fed.input.end(), cipher_chunk.begin(), cipher_chunk.end());
  auto& call = fed.pieces_per_call.emplace_back();
  for (const auto& piece : splitter.split(cipher_chunk)) call.push_back(joined(piece));
}

// ---------------------------------------------------------------------------------------------
// The documented cases: plaintext chunks in, piece lengths out per call.

struct SplitCase {
  const char* name;
  uint32_t proto;
  std::vector<Bytes> chunks;  // plaintext, enciphered by the test before feeding
  // One inner list per chunk; an empty list means that the splitter held everything back in that
  // call.
  std::vector<std::vector<size_t>> piece_lens;
  bool disabled;
  size_t flushed_len;  // 0: flush returns nothing
};

void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << c.name;
}

class SplitCaseTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCaseTest, CutsWherePacketsEnd) {
  const auto& c = GetParam();
  // The keystream and the splitter must be made from the same init. With different ones the
  // splitter would decipher noise and find wrong lengths.
  Bytes init = relay_init_from(7);
  RelayKeystream tg_enc(init);
  MsgSplitter splitter(init, c.proto);
  Fed fed;
  for (const auto& plain : c.chunks) feed(splitter, tg_enc.apply(plain), fed);

  std::vector<std::vector<size_t>> lens;
  for (const auto& call : fed.pieces_per_call) {
    auto& l = lens.emplace_back();
    for (const auto& p : call) l.push_back(p.size());
  }
  EXPECT_EQ(lens, c.piece_lens);
  EXPECT_EQ(splitter.disabled(), c.disabled);

  // Flush has to be stored before joined() is compared below, because a partial packet at the end
  // reaches the output only through it.
  fed.flushed = splitter.flush();
  EXPECT_EQ(fed.flushed ? fed.flushed->size() : 0, c.flushed_len);
  EXPECT_EQ(splitter.flush(), std::nullopt) << "a second flush has nothing left";
  EXPECT_EQ(fed.joined(), fed.input) << "pieces must concatenate to exactly the input";
}

// The lengths include the header. An intermediate packet declaring 8 bytes gives a piece of 4 + 8
// = 12. An abridged header counts 4-byte words: 0x02 gives 1 + 2 * 4 = 9, and 0x82 the same, as
// the top bit is ignored. The value 0x7F announces a three-byte count, so 7F 00 01 00 means 256
// words and a piece of 4 + 1024 = 1028. A length of zero disables the splitter: the rest of that
// chunk comes out as one piece, and later chunks pass whole.
INSTANTIATE_TEST_SUITE_P(
    Splitter, SplitCaseTest,
    ::testing::Values(
        SplitCase{"intermediate_packet_then_partial_one",
                  PROTO_INTERMEDIATE_INT,
                  {cat({le32(8), fill(8), le32(4), fill(2)}), fill(2)},
                  {{12}, {8}},
                  false,
                  0},
        SplitCase{"padded_intermediate_follows_the_same_rule",
                  PROTO_PADDED_INTERMEDIATE_INT,
                  {cat({le32(8), fill(8), le32(4), fill(2)}), fill(2)},
                  {{12}, {8}},
                  false,
                  0},
        SplitCase{"intermediate_top_bit_ignored",
                  PROTO_INTERMEDIATE_INT,
                  {cat({le32(0x80000010), fill(16)})},
                  {{20}},
                  false,
                  0},
        SplitCase{"intermediate_header_split_over_chunks",
                  PROTO_INTERMEDIATE_INT,
                  {cat({le32(5), fill(5), Bytes{0x03, 0x00}}), Bytes{0x00}, cat({Bytes{0x00}, fill(3)})},
                  {{9}, {}, {7}},
                  false,
                  0},
        SplitCase{"intermediate_zero_length_disables",
                  PROTO_INTERMEDIATE_INT,
                  {cat({le32(2), fill(2), le32(0), fill(5)}), fill(3)},
                  {{6, 9}, {3}},
                  true,
                  0},
        SplitCase{"abridged_short_header",
                  PROTO_ABRIDGED_INT,
                  {cat({Bytes{0x02}, fill(8)}), cat({Bytes{0x82}, fill(8)})},
                  {{9}, {9}},
                  false,
                  0},
        SplitCase{"abridged_long_header_waits_for_its_fourth_byte",
                  PROTO_ABRIDGED_INT,
                  {Bytes{0x7F, 0x00, 0x01}, Bytes{0x00}, fill(1024)},
                  {{}, {}, {1028}},
                  false,
                  0},
        SplitCase{"abridged_long_header_with_top_bit",
                  PROTO_ABRIDGED_INT,
                  {cat({Bytes{0xFF, 0x01, 0x00, 0x00}, fill(4), Bytes{0x01}, fill(4)})},
                  {{8, 5}},
                  false,
                  0},
        SplitCase{"abridged_zero_disables_and_passes_the_rest",
                  PROTO_ABRIDGED_INT,
                  {cat({Bytes{0x01}, fill(4), Bytes{0x00}, fill(3)}), fill(7), cat({Bytes{0x01}, fill(4)})},
                  {{5, 4}, {7}, {5}},
                  true,
                  0},
        SplitCase{"abridged_0x80_disables_too",
                  PROTO_ABRIDGED_INT,
                  {cat({Bytes{0x80}, fill(10)}), fill(2)},
                  {{11}, {2}},
                  true,
                  0},
        SplitCase{"unknown_protocol_passes_the_first_chunk_whole",
                  UNKNOWN_PROTO,
                  {Bytes{}, cat({le32(4), fill(6)}), fill(3)},
                  {{}, {10}, {3}},
                  true,
                  0},
        SplitCase{"empty_chunk_gives_nothing_also_when_disabled",
                  PROTO_ABRIDGED_INT,
                  {Bytes{}, cat({Bytes{0x00}, fill(2)}), Bytes{}, fill(1)},
                  {{}, {3}, {}, {1}},
                  true,
                  0},
        SplitCase{"flush_returns_a_partial_packet",
                  PROTO_INTERMEDIATE_INT,
                  {cat({le32(4), fill(4), le32(8), fill(3)})},
                  {{8}},
                  false,
                  7},
        SplitCase{"flush_returns_an_incomplete_long_header", PROTO_ABRIDGED_INT, {Bytes{0x7F, 0x10}}, {{}}, false, 2}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SplitterTest, RejectsARelayInitOfTheWrongSize) {
  EXPECT_THROW(MsgSplitter(Bytes(63), PROTO_INTERMEDIATE_INT), std::invalid_argument);
}

TEST(SplitterTest, DisabledSplitterHandsBackTheChunkItself) {
  MsgSplitter splitter(relay_init_from(1), UNKNOWN_PROTO);
  Bytes first = fill(9), second = fill(4);
  // The first chunk with data makes the splitter give up on the unknown protocol, so the next call
  // takes the disabled path.
  splitter.split(first);
  const auto& pieces = splitter.split(second);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_TRUE(pieces[0].head.empty());
  // The same address means that nothing was copied, so the piece is valid only as long as the
  // caller's chunk is.
  EXPECT_EQ(pieces[0].body.data(), second.data());
  EXPECT_EQ(pieces[0].body.size(), second.size());
}

// A packet that starts in one read and ends in the next is handed out from the two buffers it was
// read into: the first is kept, not copied.
TEST(SplitterTest, PacketEndingInTheNextReadIsHandedOutFromBothBuffers) {
  Bytes init = relay_init_from(5);
  RelayKeystream tg_enc(init);
  MsgSplitter splitter(init, PROTO_INTERMEDIATE_INT);
  // A packet of 24 bytes, 4 of header and 20 of payload, split below into reads of 10 and 14
  // bytes.
  const Bytes plain = cat({le32(20), fill(20)});
  const Bytes cipher = tg_enc.apply(plain);

  PooledBuffer first;
  first.bytes().assign(cipher.begin(), cipher.begin() + 10);
  // Noted before cut takes the buffer, as first is empty afterwards and can no longer tell where
  // its bytes were.
  const uint8_t* first_bytes = first.bytes().data();
  // Scan gets the plaintext and cut the ciphertext of the same bytes, in that order: scan finds
  // where packets end, cut applies those ends. With no end in these 10 bytes, cut returns nothing
  // and keeps the buffer.
  splitter.scan(ByteView(plain).first(10));
  EXPECT_TRUE(splitter.cut(first.bytes(), &first).empty());
  EXPECT_TRUE(first.bytes().empty()) << "the splitter took the buffer over";

  PooledBuffer second;
  second.bytes().assign(cipher.begin() + 10, cipher.end());
  splitter.scan(ByteView(plain).subspan(10));
  const auto& pieces = splitter.cut(second.bytes(), &second);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].head.data(), first_bytes);
  EXPECT_EQ(pieces[0].body.data(), second.bytes().data());
  // The pieces must be read before release_pieces, which gives up the buffers behind them.
  EXPECT_EQ(joined(pieces[0]), cipher);
  splitter.release_pieces();
  EXPECT_EQ(splitter.flush(), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// The bound on what is held.

struct BoundCase {
  const char* name;
  uint32_t proto;
  Bytes header;
  // Bytes really fed, which may be fewer than the header declares: the largest declarable length
  // comes with only 200000, enough to show that the splitter does not wait for the rest.
  size_t payload;
  bool held;  // cut as one packet rather than passed through
};

void PrintTo(const BoundCase& c, std::ostream* os) {
  *os << c.name;
}

class SplitterBoundTest : public ::testing::TestWithParam<BoundCase> {};

// A small packet, then the big one, then a small one, fed in 64 KiB chunks: at the bound the
// big packet is still cut; one byte beyond it the splitter passes everything from it on.
TEST_P(SplitterBoundTest, DeclaredPacketBeyondTheBoundPassesThrough) {
  const auto& c = GetParam();
  const bool abridged = c.proto == PROTO_ABRIDGED_INT;
  // The small packet has 4 payload bytes in either form, 5 bytes in all when abridged and 8
  // otherwise.
  Bytes small = abridged ? cat({Bytes{0x01}, fill(4)}) : cat({le32(4), fill(4)});
  Bytes big = cat({c.header, fill(c.payload, 0x3C)});
  Bytes plain = cat({small, big, small});

  Bytes init = relay_init_from(11);
  // Enciphering the stream in one go gives the same bytes as doing it chunk by chunk, since the
  // keystream depends only on the position.
  Bytes cipher = RelayKeystream(init).apply(plain);
  MsgSplitter splitter(init, c.proto);
  Fed fed;
  constexpr size_t CHUNK = 64 << 10;
  for (size_t off = 0; off < cipher.size(); off += CHUNK)
    feed(splitter, ByteView(cipher).subspan(off, std::min(CHUNK, cipher.size() - off)), fed);
  fed.flushed = splitter.flush();

  EXPECT_EQ(fed.joined(), fed.input) << "nothing may be lost";
  auto pieces = fed.all_pieces();
  // An assertion that stops the test, because pieces[0] and pieces[1] are read below.
  ASSERT_GE(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), small.size());
  if (c.held) {
    EXPECT_FALSE(splitter.disabled());
    std::vector<size_t> lens;
    for (const auto& p : pieces) lens.push_back(p.size());
    EXPECT_THAT(lens, ElementsAreArray({small.size(), big.size(), small.size()}));
  } else {
    EXPECT_TRUE(splitter.disabled());
    // Once disabled, the splitter returns what it is fed call by call, so no later piece can be
    // larger than one chunk.
    EXPECT_LE(pieces[1].size(), CHUNK) << "the big packet must not be held whole";
  }
}

// The bound covers header and payload together, hence MAX_HELD - 4 for the largest packet still
// cut. In abridged form FF FF 03 is 0x03FFFF = 262143 words, or 1048572 bytes, and with the 4-byte
// header exactly 1 MiB. The next count, 0x040000, is 4 bytes over, the smallest step that form
// allows; the intermediate form can go over by a single byte.
INSTANTIATE_TEST_SUITE_P(Splitter, SplitterBoundTest,
                         ::testing::Values(BoundCase{"intermediate_at_bound", PROTO_INTERMEDIATE_INT,
                                                     le32(MsgSplitter::MAX_HELD - 4), MsgSplitter::MAX_HELD - 4, true},
                                           BoundCase{"intermediate_over_bound", PROTO_INTERMEDIATE_INT,
                                                     le32(MsgSplitter::MAX_HELD - 3), MsgSplitter::MAX_HELD - 3, false},
                                           BoundCase{"intermediate_largest_declarable", PROTO_PADDED_INTERMEDIATE_INT,
                                                     le32(0x7FFFFFFF), 200000, false},
                                           BoundCase{"abridged_at_bound", PROTO_ABRIDGED_INT,
                                                     Bytes{0x7F, 0xFF, 0xFF, 0x03}, MsgSplitter::MAX_HELD - 4, true},
                                           BoundCase{"abridged_over_bound", PROTO_ABRIDGED_INT,
                                                     Bytes{0x7F, 0x00, 0x00, 0x04}, MsgSplitter::MAX_HELD, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// The run's budget: many sessions each start a large packet; those the budget has room for hold
// it, the rest pass their streams through, and every byte still comes out, in order.
TEST(SplitterBudgetTest, ManySessionsHoldNoMoreThanTheCapTogether) {
  constexpr size_t CAP = 8 << 20;
  constexpr size_t SESSIONS = 200;
  constexpr size_t PAYLOAD = 512 << 10;  // a file part
  SplitterBudget budget(CAP);
  struct Session {
    Bytes init;
    Bytes cipher;
    std::optional<MsgSplitter> splitter;
    Fed fed;
  };
  std::vector<Session> sessions(SESSIONS);
  const Bytes plain = cat({le32(PAYLOAD), fill(PAYLOAD), le32(8), fill(8)});
  size_t peak = 0;
  for (size_t i = 0; i < SESSIONS; ++i) {
    auto& s = sessions[i];
    s.init = relay_init_from(static_cast<uint32_t>(100 + i));
    s.cipher = RelayKeystream(s.init).apply(plain);
    s.splitter.emplace(s.init, PROTO_INTERMEDIATE_INT, &budget);
    feed(*s.splitter, ByteView(s.cipher).first(PAYLOAD / 2), s.fed);
    peak = std::max(peak, budget.held());
  }
  EXPECT_LE(peak, CAP);
  size_t holding = 0;
  for (auto& s : sessions) holding += !s.splitter->disabled();
  EXPECT_EQ(holding, CAP / (PAYLOAD + 4)) << "as many as the cap has room for";

  for (auto& s : sessions) {
    feed(*s.splitter, ByteView(s.cipher).subspan(PAYLOAD / 2), s.fed);
    s.splitter->release_pieces();
    s.fed.flushed = s.splitter->flush();
    EXPECT_EQ(s.fed.joined(), s.fed.input) << "nothing may be lost";
    if (!s.splitter->disabled()) {
      const auto pieces = s.fed.all_pieces();
      ASSERT_EQ(pieces.size(), 2u);
      EXPECT_EQ(pieces[0].size(), PAYLOAD + 4);
    }
  }
  EXPECT_EQ(budget.held(), 0u) << "done packets give their share back";

  // With the room back, a new session holds again; dropping it mid-packet frees its share.
  {
    const auto& s = sessions[0];
    MsgSplitter again(s.init, PROTO_INTERMEDIATE_INT, &budget);
    EXPECT_TRUE(again.split(ByteView(s.cipher).first(1000)).empty());
    EXPECT_FALSE(again.disabled());
    EXPECT_GE(budget.held(), PAYLOAD);
  }
  EXPECT_EQ(budget.held(), 0u);
}

// A packet let in before its header was whole is checked again once its length is known.
TEST(SplitterBudgetTest, APacketWhoseLengthComesLaterIsCheckedThen) {
  SplitterBudget budget(256 << 10);
  const Bytes init = relay_init_from(9);
  const Bytes plain = cat({le32(512 << 10), fill(512 << 10)});
  const Bytes cipher = RelayKeystream(init).apply(plain);
  MsgSplitter splitter(init, PROTO_INTERMEDIATE_INT, &budget);
  Fed fed;
  feed(splitter, ByteView(cipher).first(2), fed);
  EXPECT_FALSE(splitter.disabled());
  feed(splitter, ByteView(cipher).subspan(2, 5000), fed);
  EXPECT_TRUE(splitter.disabled());
  feed(splitter, ByteView(cipher).subspan(5002), fed);
  fed.flushed = splitter.flush();
  EXPECT_EQ(fed.joined(), fed.input);
  EXPECT_LE(fed.all_pieces().front().size(), 5002u);
  EXPECT_EQ(budget.held(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The invariant: random packet streams of each transport, fed in random chunk sizes.

struct Transport {
  const char* name;
  uint32_t proto;
};

// One transport packet with a random, valid length (never 0, never beyond the bound).
Bytes random_packet(uint32_t proto, std::mt19937& rng) {
  // Both ends of the range are included.
  auto pick = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };
  // About one packet in sixteen is large, so that long headers and packets spanning several chunks
  // occur without making the streams huge.
  bool large = pick(0, 15) == 0;
  Bytes header;
  size_t payload;
  if (proto == PROTO_ABRIDGED_INT) {
    size_t words = large ? pick(127, 4000) : pick(1, 126);
    payload = words * 4;
    // Up to 126 words fit in the one-byte header, since 127 is the mark of the long form. Half of
    // these small packets use the long form anyway, which the splitter must accept as well. The
    // top bit is set at random in both forms and must not change the length.
    if (words < 127 && pick(0, 1) == 0) {
      header = {static_cast<uint8_t>(words | (pick(0, 1) ? 0x80 : 0))};
    } else {
      // The count is written lowest byte first: 300 words is 0x00012C and gives 2C 01 00.
      header = {static_cast<uint8_t>(pick(0, 1) ? 0x7F : 0xFF), static_cast<uint8_t>(words),
                static_cast<uint8_t>(words >> 8), static_cast<uint8_t>(words >> 16)};
    }
  } else {
    payload = large ? pick(1000, 20000) : pick(1, 300);
    // Rounds up to a multiple of four, for example 5 to 8. The padded transport keeps lengths of
    // any remainder.
    if (proto == PROTO_INTERMEDIATE_INT) payload = (payload + 3) / 4 * 4;
    // One length in four carries the top bit, which is not part of the length.
    header = le32(static_cast<uint32_t>(payload) | (pick(0, 3) == 0 ? 0x80000000u : 0));
  }
  Bytes packet = header;
  for (size_t i = 0; i < payload; ++i) packet.push_back(static_cast<uint8_t>(rng()));
  return packet;
}

// Sizes that add up to total exactly. Of eight equally likely kinds, one gives an empty chunk, one
// a single byte, four up to 63 bytes and two up to 16383. The small ones cut through headers, the
// large ones hold several packets, and the last is trimmed to what is left.
std::vector<size_t> random_chunk_sizes(size_t total, std::mt19937& rng) {
  std::vector<size_t> sizes;
  size_t fed = 0;
  while (fed < total) {
    size_t kind = rng() % 8;
    size_t n = kind == 0 ? 0 : kind == 1 ? 1 : kind < 6 ? rng() % 64 : rng() % 16384;
    n = std::min(n, total - fed);
    sizes.push_back(n);
    fed += n;
  }
  return sizes;
}

void PrintTo(const Transport& t, std::ostream* os) {
  *os << t.name;
}

class SplitterInvariantTest : public ::testing::TestWithParam<Transport> {};

TEST_P(SplitterInvariantTest, AnyChunkingGivesOnePiecePerPacket) {
  const uint32_t proto = GetParam().proto;
  // Each seed gives its own packets, tail and chunk sizes, and the trace names the seed when a
  // check fails.
  for (uint32_t seed = 1; seed <= 25; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<Bytes> packets(rng() % 40 + 1);
    for (auto& p : packets) p = random_packet(proto, rng);
    // Half of the streams end in the middle of a packet, as when the client goes away.
    Bytes tail;
    if (seed % 2 == 0) {
      Bytes last = random_packet(proto, rng);
      // Takes between 1 byte and the whole packet. The next line drops a byte from a whole one,
      // since a complete packet would be cut as a piece and leave nothing for flush.
      tail.assign(last.begin(), last.begin() + static_cast<ptrdiff_t>(rng() % last.size() + 1));
      if (tail.size() == last.size()) tail.pop_back();
      if (tail.empty()) tail.push_back(last[0]);
    }
    Bytes plain;
    for (const auto& p : packets) plain.insert(plain.end(), p.begin(), p.end());
    plain.insert(plain.end(), tail.begin(), tail.end());

    Bytes init = relay_init_from(seed * 1000 + 3);
    Bytes cipher = RelayKeystream(init).apply(plain);

    // The reference: the entire stream in one call, so that no packet but the tail has to be held
    // over between calls.
    MsgSplitter whole(init, proto);
    Fed whole_fed;
    feed(whole, cipher, whole_fed);
    whole_fed.flushed = whole.flush();

    MsgSplitter chunked(init, proto);
    Fed chunked_fed;
    size_t off = 0;
    for (size_t n : random_chunk_sizes(cipher.size(), rng)) {
      feed(chunked, ByteView(cipher).subspan(off, n), chunked_fed);
      off += n;
    }
    chunked_fed.flushed = chunked.flush();

    // Fed the plaintext before enciphering, in the same chunks, it cuts the same pieces; with each
    // chunk in a pooled buffer of its own, as the relay reads them. A buffer the splitter did not
    // keep goes back to the pool and carries the next chunk, so a piece still viewing it would
    // come out wrong.
    MsgSplitter two_step(init, proto);
    Fed two_step_fed;
    off = 0;
    // These sizes are drawn anew, so the outcome is compared with the reference as one list of
    // pieces and not call by call.
    for (size_t n : random_chunk_sizes(cipher.size(), rng)) {
      two_step.scan(ByteView(plain).subspan(off, n));
      auto& call = two_step_fed.pieces_per_call.emplace_back();
      // Lives for one round only. If cut takes its contents over, the splitter keeps them;
      // otherwise they go back to the pool at the end of the round.
      PooledBuffer buffer;
      buffer.bytes().assign(cipher.begin() + static_cast<ptrdiff_t>(off),
                            cipher.begin() + static_cast<ptrdiff_t>(off + n));
      // Copied here because release_pieces below ends the life of the completed packet's bytes.
      for (const auto& piece : two_step.cut(buffer.bytes(), &buffer)) call.push_back(joined(piece));
      // As the relay does once the pieces are sent: only the completed packet may go.
      two_step.release_pieces();
      off += n;
    }
    two_step_fed.flushed = two_step.flush();
    EXPECT_EQ(two_step_fed.all_pieces(), whole_fed.all_pieces());

    EXPECT_FALSE(chunked.disabled());
    EXPECT_EQ(chunked_fed.joined(), cipher);
    auto pieces = chunked_fed.all_pieces();
    // The flat lists must match even though the pieces came out in different calls.
    EXPECT_EQ(pieces, whole_fed.all_pieces());

    // Deciphered in order, each piece is exactly one packet; what flush returns is the tail.
    std::vector<Bytes> expected = packets;
    if (!tail.empty()) expected.push_back(tail);
    RelayKeystream tg_dec(init);
    std::vector<Bytes> deciphered;
    // One keystream runs over all pieces, so a lost, repeated or reordered byte would also garble
    // everything after it.
    for (const auto& p : pieces) deciphered.push_back(tg_dec.apply(p));
    EXPECT_EQ(deciphered, expected);
    // Flush must return something exactly for the streams with a tail, and nothing when the last
    // packet was complete.
    EXPECT_EQ(chunked_fed.flushed.has_value(), !tail.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Splitter, SplitterInvariantTest,
                         ::testing::Values(Transport{"abridged", PROTO_ABRIDGED_INT},
                                           Transport{"intermediate", PROTO_INTERMEDIATE_INT},
                                           Transport{"padded_intermediate", PROTO_PADDED_INTERMEDIATE_INT}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace corvane
