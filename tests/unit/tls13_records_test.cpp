#include "protocol/tls13_records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::tls13 {
namespace {

constexpr uint16_t AES_128_GCM = 0x1301;
constexpr uint16_t AES_256_GCM = 0x1302;
constexpr uint16_t CHACHA20_POLY1305 = 0x1303;

// The secret is as long as the output of the suite's hash: 48 bytes for SHA-384, used by
// AES-256-GCM, and 32 for SHA-256, used by the other two.
Bytes secret_for(uint16_t suite) {
  return Bytes(suite == AES_256_GCM ? 48 : 32, 0x42);
}

TrafficKeys keys(uint16_t suite, bool sealing, uint64_t sequence = 0) {
  auto made = TrafficKeys::make(suite, secret_for(suite), sequence, sealing);
  // Throws because the ASSERT macros cannot be used in a function that returns a value.
  if (!made) throw std::runtime_error("no keys");
  return std::move(*made);
}

Bytes sealed(TrafficKeys& keys, uint8_t type, ByteView data) {
  // Room for the header, the data, one byte of content type enciphered with it, and the tag.
  Bytes record(HEADER_SIZE + data.size() + 1 + TAG_SIZE);
  keys.seal(type, data, record.data());
  return record;
}

// Opens `record` in place and returns its type and plaintext.
std::pair<uint8_t, std::string> opened(TrafficKeys& keys, Bytes record) {
  const Opened o = keys.open(record, record.data() + HEADER_SIZE);
  // The plaintext starts where the ciphertext did, and the length leaves out the content type and
  // padding behind it.
  return {o.type,
          std::string(record.begin() + HEADER_SIZE, record.begin() + HEADER_SIZE + static_cast<long>(o.length))};
}

Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

TEST(Tls13RecordsTest, RecordLengthWaitsForWholeRecordsAndRejectsBadHeaders) {
  EXPECT_EQ(record_length(Bytes{23, 3, 3, 0}), std::nullopt) << "header not complete";
  EXPECT_EQ(record_length(Bytes{23, 3, 3, 0, 17}), std::nullopt) << "body not complete";
  Bytes whole{23, 3, 3, 0, 17};
  whole.resize(HEADER_SIZE + 17 + 3);  // and the start of the next record
  EXPECT_EQ(record_length(whole), HEADER_SIZE + 17);
  Bytes largest{23, 3, 3, static_cast<uint8_t>(MAX_CIPHERTEXT >> 8), static_cast<uint8_t>(MAX_CIPHERTEXT)};
  largest.resize(MAX_RECORD);
  EXPECT_EQ(record_length(largest), MAX_RECORD);

  // Only the five header bytes are given, so a bad header must be refused at once and not treated
  // as a record still arriving.
  const Bytes rejected[] = {
      {22, 3, 3, 0, 17},  // a plaintext handshake record
      {21, 3, 3, 0, 2},   // a plaintext alert
      {23, 3, 1, 0, 17},  // another version
      {23, 3, 3, 0, 16},  // shorter than a tag and a content type
      {23, 3, 3, static_cast<uint8_t>((MAX_CIPHERTEXT + 1) >> 8), static_cast<uint8_t>(MAX_CIPHERTEXT + 1)},
  };
  for (const Bytes& header : rejected) {
    EXPECT_THROW(record_length(header), RecordError) << int{header[0]} << " " << int{header[4]};
  }
}

TEST(Tls13RecordsTest, WireBytesWantedNeverExceedWhatTheDataNeeds) {
  constexpr size_t OVERHEAD = HEADER_SIZE + 1 + TAG_SIZE;
  const Bytes full_header{23, 3, 3, static_cast<uint8_t>((MAX_PLAINTEXT + 1 + TAG_SIZE) >> 8),
                          static_cast<uint8_t>(MAX_PLAINTEXT + 1 + TAG_SIZE)};
  Bytes full_begun = full_header;  // a full record, 100 bytes of its body here
  full_begun.resize(HEADER_SIZE + 100);
  const Bytes small_begun{23, 3, 3, 0, 1 + TAG_SIZE + 10};  // a record of 10 data bytes at most
  const struct {
    size_t wanted;
    Bytes partial;
    size_t expected;
  } cases[] = {
      {0, {}, 0},
      {1, {}, 1 + OVERHEAD},
      {MAX_PLAINTEXT, {}, MAX_PLAINTEXT + OVERHEAD},
      {MAX_PLAINTEXT + 1, {}, MAX_PLAINTEXT + 1 + 2 * OVERHEAD},
      {65540, {}, 65540 + 5 * OVERHEAD},
      {1, {23, 3}, 1 + OVERHEAD - 2},  // a header begun
      {MAX_PLAINTEXT, full_begun, MAX_PLAINTEXT + OVERHEAD - full_begun.size()},
      {MAX_PLAINTEXT + 1, full_begun, MAX_PLAINTEXT + OVERHEAD - full_begun.size() + 1 + OVERHEAD},
      {10, small_begun, 10 + 1 + TAG_SIZE},
      {11, small_begun, 10 + 1 + TAG_SIZE + 1 + OVERHEAD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire_bytes_wanted(c.wanted, c.partial), c.expected)
        << c.wanted << " wanted, " << c.partial.size() << " bytes of a record here";
  }
}

TEST(Tls13RecordsTest, EverySuiteOpensWhatItSealsInOrderAndOnlyThen) {
  EXPECT_FALSE(TrafficKeys::make(0x1304, Bytes(32, 1), 0, true)) << "CCM is left to OpenSSL";
  EXPECT_FALSE(TrafficKeys::make(AES_256_GCM, Bytes(32, 1), 0, true)) << "a SHA-384 suite needs a 48-byte secret";
  for (uint16_t suite : {AES_128_GCM, AES_256_GCM, CHACHA20_POLY1305}) {
    SCOPED_TRACE(suite);
    TrafficKeys sender = keys(suite, true);
    TrafficKeys receiver = keys(suite, false);
    const Bytes first = sealed(sender, CONTENT_APPLICATION_DATA, text("first"));
    const Bytes second = sealed(sender, CONTENT_HANDSHAKE, Bytes(MAX_PLAINTEXT, 0x5a));
    ASSERT_EQ(record_length(first), first.size());
    ASSERT_EQ(record_length(second), second.size());
    EXPECT_NE(std::string(first.begin() + HEADER_SIZE, first.begin() + HEADER_SIZE + 5), "first");

    // Each record opens under its own sequence number only.
    EXPECT_THROW(opened(receiver, second), RecordError);
    // Starts again at sequence 0, so that the two records can now be opened in order.
    TrafficKeys again = keys(suite, false);
    EXPECT_EQ(opened(again, first), std::make_pair(CONTENT_APPLICATION_DATA, std::string("first")));
    EXPECT_EQ(opened(again, second).first, CONTENT_HANDSHAKE);

    // Any changed byte, header included, fails the integrity check.
    for (size_t at : {size_t{3}, HEADER_SIZE, first.size() - 1}) {
      Bytes changed = first;
      changed[at] ^= 1;
      TrafficKeys fresh = keys(suite, false);
      EXPECT_THROW(opened(fresh, changed), RecordError) << "byte " << at;
    }

    // After a key update both sides must move together.
    sender.update();
    const Bytes updated = sealed(sender, CONTENT_APPLICATION_DATA, text("later"));
    // Old keys placed at sequence 2, where the third record would have opened had there been no
    // update, so the failure is due to the new keys.
    TrafficKeys stale = keys(suite, false, 2);
    EXPECT_THROW(opened(stale, updated), RecordError);
    again.update();
    EXPECT_EQ(opened(again, updated).second, "later");
  }
}

TEST(Tls13RecordsTest, PaddingIsStrippedAndARecordWithoutContentTypeFails) {
  TrafficKeys sender = keys(AES_128_GCM, true);
  TrafficKeys receiver = keys(AES_128_GCM, false);
  // Sealed with inner type 0, the bytes read as data "abc", type 23 and padding.
  const Bytes padded = sealed(sender, 0, Bytes{'a', 'b', 'c', CONTENT_APPLICATION_DATA, 0, 0, 0});
  EXPECT_EQ(opened(receiver, padded), std::make_pair(CONTENT_APPLICATION_DATA, std::string("abc")));
  const Bytes only_zeros = sealed(sender, 0, Bytes(8, 0));
  EXPECT_THROW(opened(receiver, only_zeros), RecordError);
  // Over 16 KiB of plaintext once the padding is gone.
  Bytes too_much(MAX_PLAINTEXT + 1, 0x61);
  too_much.push_back(CONTENT_APPLICATION_DATA);
  TrafficKeys big_sender = keys(AES_128_GCM, true);
  TrafficKeys big_receiver = keys(AES_128_GCM, false);
  Bytes record(HEADER_SIZE + too_much.size() + 1 + TAG_SIZE);
  big_sender.seal(0, too_much, record.data());
  EXPECT_THROW(opened(big_receiver, record), RecordError);
}

Bytes message(uint8_t type, const Bytes& body) {
  Bytes out(4 + body.size());
  out[0] = type;
  // The length field has three bytes; the highest, out[1], stays zero, so bodies up to 65535 bytes
  // can be described.
  out[2] = static_cast<uint8_t>(body.size() >> 8);
  out[3] = static_cast<uint8_t>(body.size());
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

TEST(Tls13RecordsTest, PostHandshakeMessagesAcrossRecords) {
  const Bytes ticket = message(4, Bytes(300, 7));
  {
    PostHandshake post;
    // A ticket split over three records, then a key update that asks for ours.
    auto a = post.take(ByteView(ticket).first(2));
    auto b = post.take(ByteView(ticket).subspan(2, 100));
    auto c = post.take(ByteView(ticket).subspan(102));
    EXPECT_FALSE(a.update_read_keys || b.update_read_keys || c.update_read_keys);
    Bytes two_tickets = ticket;
    two_tickets.insert(two_tickets.end(), ticket.begin(), ticket.end());
    EXPECT_FALSE(post.take(two_tickets).update_read_keys);
    // A body of 1 asks the peer to update its sending keys too, so besides new read keys an answer
    // is due.
    const auto update = post.take(message(24, {1}));
    EXPECT_TRUE(update.update_read_keys);
    EXPECT_TRUE(update.answer_update);
    const auto quiet = post.take(key_update_answer());
    EXPECT_TRUE(quiet.update_read_keys);
    EXPECT_FALSE(quiet.answer_update) << "our own answer asks for none in return";
  }
  Bytes update_then_more = message(24, {0});
  update_then_more.push_back(4);
  // The last entry declares 0x010001 = 65537 bytes and must be refused from its header alone,
  // before any body is collected.
  const Bytes refused[] = {
      message(24, {2}),           // no such request
      message(24, {0, 0}),        // too long
      update_then_more,           // records after it are under other keys
      message(20, Bytes(32, 1)),  // a Finished after the handshake
      Bytes{4, 1, 0, 1},          // announces over 64 KiB
  };
  for (const Bytes& bytes : refused) {
    // Each case gets its own object, so no bytes left from a refused message are joined to the
    // next one.
    PostHandshake post;
    EXPECT_THROW(post.take(bytes), RecordError) << int{bytes[0]} << ", " << bytes.size() << " bytes";
  }
}

// An alert is a level byte and a description byte. False means that reading goes on; a fatal alert
// and one of the wrong size both throw.
TEST(Tls13RecordsTest, OnlyCloseNotifyEndsTheStreamQuietly) {
  EXPECT_TRUE(is_close_notify(Bytes{1, 0}));
  EXPECT_FALSE(is_close_notify(Bytes{1, 90})) << "user_canceled: the close_notify follows";
  EXPECT_THROW(is_close_notify(Bytes{2, 40}), RecordError);
  EXPECT_THROW(is_close_notify(Bytes{1}), RecordError);
}

}  // namespace
}  // namespace corvane::tls13
