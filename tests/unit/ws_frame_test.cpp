/*
 * Checks the WebSocket client side in the order of the sections below: writing masked frames, the
 * mask itself, reading frame headers, close payloads, and the HTTP upgrade. Written frames are fed
 * back to the header parser and unmasked, so writer, parser and mask must agree with each other,
 * while fixed byte sequences tie them to the wire format. Both parsers of frames work on plain
 * buffers and keep nothing between calls. The table-driven tests take their rows from the
 * INSTANTIATE lists, where a new edge case needs just one more row.
 */
#include "protocol/ws_frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace corvane::ws {
namespace {

using ::testing::IsEmpty;

// The four bytes all differ, so a mask applied at the wrong phase changes the result.
constexpr MaskKey KEY{0x37, 0xFA, 0x21, 0x3D};

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// The step of 31 is odd, so the values 7, 38, 69 and so on repeat only after 256 bytes. Bytes that
// are shifted, swapped or dropped therefore show up in a comparison.
Bytes pattern(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + 7);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writing frames.

// RFC 6455 section 5.7: a masked text frame holding "Hello".
TEST(WsFrameTest, MaskedFrameMatchesTheRfcExample) {
  Bytes out;
  append_frame(out, OP_TEXT, bytes_of("Hello"), KEY);
  // 0x81 is FIN with the text opcode, and 0x85 is the mask bit with length 5. The key follows,
  // then the payload: 'H' is 0x48 ^ 0x37 = 0x7F, and the fifth byte 'o' starts the key again with
  // 0x6F ^ 0x37 = 0x58.
  EXPECT_EQ(out, (Bytes{0x81, 0x85, 0x37, 0xFA, 0x21, 0x3D, 0x7F, 0x9F, 0x4D, 0x51, 0x58}));
}

struct LengthCase {
  size_t payload_len;
  // Holds the mask bit together with the length field, so 125 bytes give 0x80 + 125 = 253.
  uint8_t second_byte;
  // Length bytes that follow the second byte, in network order: none, two or eight of them.
  Bytes extended_len;
};

void PrintTo(const LengthCase& c, std::ostream* os) {
  *os << c.payload_len << " bytes";
}

class FrameLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(FrameLengthTest, LengthFormRoundTripsThroughTheParser) {
  const auto& c = GetParam();
  // Two fixed bytes, the extended length and the four key bytes, so 6, 8 or 14 in total.
  const size_t header_len = 2 + c.extended_len.size() + 4;
  Bytes payload = pattern(c.payload_len);
  Bytes out = {0xEE};  // frames are appended after what the buffer already holds
  append_frame(out, OP_BINARY, payload, KEY);

  // Stops the test on a wrong size, because the lines below index into the buffer and build ranges
  // from it.
  ASSERT_EQ(out.size(), 1 + header_len + payload.size());
  EXPECT_EQ(masked_header_size(c.payload_len), header_len);
  ByteView frame = ByteView(out).subspan(1);
  EXPECT_EQ(frame[0], 0x82) << "FIN and the binary opcode";
  EXPECT_EQ(frame[1], c.second_byte);
  EXPECT_EQ(Bytes(frame.begin() + 2, frame.begin() + 2 + static_cast<ptrdiff_t>(c.extended_len.size())),
            c.extended_len);

  auto header = parse_frame_header(frame);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->opcode, OP_BINARY);
  EXPECT_TRUE(header->masked);
  EXPECT_EQ(header->key, KEY);
  EXPECT_EQ(header->payload_len, c.payload_len);
  EXPECT_EQ(header->header_len, header_len);

  // Unmasks a copy of everything after the header, using the key the parser returned, so the round
  // trip also proves that header_len points at the first payload byte.
  Bytes unmasked(frame.begin() + static_cast<ptrdiff_t>(header_len), frame.end());
  xor_mask(unmasked, header->key);
  EXPECT_EQ(unmasked, payload);
}

// A payload in two pieces makes the frame of the joined payload, wherever the cut falls against
// the four-byte mask.
TEST(WsFrameTest, PayloadInTwoPiecesFramesAsOne) {
  const Bytes payload = pattern(300);
  Bytes whole;
  append_frame(whole, OP_BINARY, payload, KEY);
  // 0 and 300 leave one piece empty, and 299 leaves a single byte for the second. 8 falls on a
  // mask boundary, while cuts such as 5 and 13 make the second piece begin at key byte 1.
  for (size_t cut : {0u, 1u, 2u, 3u, 5u, 8u, 13u, 299u, 300u}) {
    SCOPED_TRACE(cut);
    // write_frame gets a bare pointer, so the caller must provide room for the whole frame
    // beforehand. The filler makes bytes that were left unwritten stand out.
    Bytes out(whole.size(), 0xEE);
    const Payload pieces{ByteView(payload).first(cut), ByteView(payload).subspan(cut)};
    // The returned pointer is one past the last byte written, which shows that the frame fills the
    // buffer exactly.
    EXPECT_EQ(write_frame(out.data(), OP_BINARY, pieces, KEY), out.data() + out.size());
    EXPECT_EQ(out, whole);
  }
}

// The sizes sit on both sides of each change of form. 125 is the last length held in the second
// byte, 126 the first to need two more (00 7E), 65535 the last to fit them, and 65536 the first to
// take eight. Choosing a longer form than necessary would fail.
INSTANTIATE_TEST_SUITE_P(WsFrame, FrameLengthTest,
                         ::testing::Values(LengthCase{0, 0x80, {}}, LengthCase{125, 253, {}},
                                           LengthCase{126, 254, {0x00, 0x7E}}, LengthCase{65535, 254, {0xFF, 0xFF}},
                                           LengthCase{65536, 255, {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}}),
                         [](const auto& p) { return "len" + std::to_string(p.param.payload_len); });

TEST(WsFrameTest, ControlFramesCarryTheirOpcodeAndTheMaskBit) {
  for (uint8_t opcode : {OP_CLOSE, OP_PONG}) {
    Bytes out;
    append_frame(out, opcode, Bytes{0x03, 0xE8}, KEY);
    // Two header bytes, four key bytes and the two-byte payload; no extended length is needed.
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out[0], 0x80 | opcode);
    // The mask bit plus a payload length of 2.
    EXPECT_EQ(out[1], 0x82);
  }
}

// ---------------------------------------------------------------------------------------------
// Masking.

// The word-at-a-time path must agree with the definition for every length and key phase, and
// masking a payload in two parts (the second at its offset) must equal masking it whole.
TEST(WsFrameTest, XorMaskMatchesTheBytewiseDefinition) {
  // Starting at zero and going to 35 covers inputs shorter than a machine word, whole words, and
  // words with every possible number of leftover bytes.
  for (size_t len = 0; len <= 35; ++len) {
    for (size_t offset = 0; offset < 4; ++offset) {
      Bytes data = pattern(len);
      Bytes expected = data;
      // The offset is the position of the first byte within the whole payload. With offset 3 the
      // first byte takes KEY[3] and the next one KEY[0].
      for (size_t i = 0; i < len; ++i) expected[i] ^= KEY[(i + offset) % 4];
      xor_mask(data, KEY, offset);
      ASSERT_EQ(data, expected) << "len " << len << " offset " << offset;
    }
  }
  Bytes whole = pattern(29), parts = whole;
  xor_mask(whole, KEY);
  xor_mask(std::span(parts).first(11), KEY);
  // The second part has to be told how much came before it: 11 % 4 is 3, so it goes on with
  // KEY[3]. Without the offset it would restart at KEY[0] and differ from the whole.
  xor_mask(std::span(parts).subspan(11), KEY, 11);
  EXPECT_EQ(parts, whole);
}

TEST(WsFrameTest, XorMaskTwiceRestoresAndEmptyStaysEmpty) {
  Bytes data = pattern(1000);
  xor_mask(data, KEY);
  // Needed because a mask that did nothing would also pass the restore check below.
  EXPECT_NE(data, pattern(1000));
  xor_mask(data, KEY);
  EXPECT_EQ(data, pattern(1000));

  Bytes empty;
  xor_mask(empty, KEY);
  EXPECT_THAT(empty, IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Reading frame headers.

struct HeaderCase {
  const char* name;
  // The exact header bytes with no payload, so its size is also the expected header_len.
  Bytes header;
  uint8_t opcode;
  bool masked;
  uint64_t payload_len;
  // Comes last with a default, so rows for final frames can leave it out.
  bool fin = true;
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << c.name;
}

class FrameHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(FrameHeaderTest, NothingUntilCompleteThenTheHeader) {
  const auto& c = GetParam();
  // Every shorter prefix, the empty one included, must give nullopt. A reader can thus call the
  // parser again as bytes arrive without getting a half-read length or key.
  for (size_t n = 0; n < c.header.size(); ++n)
    EXPECT_EQ(parse_frame_header(ByteView(c.header).first(n)), std::nullopt) << n << " bytes";

  Bytes with_payload = c.header;
  // Bytes after the header must not alter the result. The header is reported even when the payload
  // has not fully arrived: masked_short announces 125 bytes, and just three follow here.
  with_payload.insert(with_payload.end(), {0x01, 0x02, 0x03});
  for (const Bytes& buf : {c.header, with_payload}) {
    auto h = parse_frame_header(buf);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->opcode, c.opcode);
    EXPECT_EQ(h->fin, c.fin);
    EXPECT_EQ(h->masked, c.masked);
    EXPECT_EQ(h->payload_len, c.payload_len);
    EXPECT_EQ(h->header_len, c.header.size());
    // For unmasked frames the value of key is left unchecked, so no caller should draw on it from
    // this contract.
    if (c.masked) {
      EXPECT_EQ(h->key, (MaskKey{0xA1, 0xB2, 0xC3, 0xD4}));
    }
  }
}

// The top bit of the second byte is the mask flag and the low seven bits are the length: 0xFD is
// masked with 125, while 0x7E and 0x7F announce two or eight length bytes, most significant first,
// so 01 00 means 256. In 0x72 the FIN bit is clear and three reserved bits are set, yet the opcode
// still reads as 2. In masked frames the key comes after the extended length.
INSTANTIATE_TEST_SUITE_P(
    WsFrame, FrameHeaderTest,
    ::testing::Values(HeaderCase{"unmasked_short", {0x81, 0x05}, OP_TEXT, false, 5},
                      HeaderCase{"masked_short", {0x82, 0xFD, 0xA1, 0xB2, 0xC3, 0xD4}, OP_BINARY, true, 125},
                      HeaderCase{"fin_clear_rsv_bits_ignored", {0x72, 0x00}, OP_BINARY, false, 0, false},
                      HeaderCase{"unmasked_16bit", {0x82, 0x7E, 0x01, 0x00}, OP_BINARY, false, 256},
                      HeaderCase{
                          "masked_16bit", {0x89, 0xFE, 0xFF, 0xFF, 0xA1, 0xB2, 0xC3, 0xD4}, OP_PING, true, 65535},
                      HeaderCase{"unmasked_64bit",
                                 {0x80, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00},
                                 OP_CONTINUATION,
                                 false,
                                 65536,
                                 true},
                      HeaderCase{"masked_64bit_beyond_32_bits",
                                 {0x88, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xA1, 0xB2, 0xC3, 0xD4},
                                 OP_CLOSE,
                                 true,
                                 0x0102030405060708},
                      HeaderCase{"largest_64bit",
                                 {0x82, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                                 OP_BINARY,
                                 false,
                                 UINT64_MAX}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// Close frames.

struct CloseCase {
  const char* name;
  Bytes payload;
  // Empty when the payload is shorter than the two bytes a code takes.
  std::optional<uint16_t> code;
  std::string reason;
};

void PrintTo(const CloseCase& c, std::ostream* os) {
  *os << c.name;
}

class CloseTest : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseTest, CodeAndAnnotatedReason) {
  const auto& c = GetParam();
  CloseInfo info = parse_close(c.payload);
  EXPECT_EQ(info.code, c.code);
  EXPECT_EQ(info.reason, c.reason);
}

// The code is the first two bytes, high byte first: 03 E8 is 1000. A known name is added to the
// reason in brackets, with its leading space even if the reason is empty, as for 1011. Codes
// without a name, such as 4000 and 1005, leave the reason bare. An invalid byte becomes U+FFFD
// while the valid C3 A9 survives. That expected string is split before "b" because the letter is a
// hex digit and would otherwise be read as part of the \xBD escape.
INSTANTIATE_TEST_SUITE_P(
    WsFrame, CloseTest,
    ::testing::Values(CloseCase{"empty", {}, std::nullopt, ""}, CloseCase{"one_byte", {0x03}, std::nullopt, ""},
                      CloseCase{"normal_with_reason", {0x03, 0xE8, 'b', 'y', 'e'}, 1000, "bye (normal)"},
                      CloseCase{"known_code_alone", {0x03, 0xF3}, 1011, " (internal_error)"},
                      CloseCase{"unknown_code", {0x0F, 0xA0, 'x'}, 4000, "x"},
                      CloseCase{"reserved_code_unnamed", {0x03, 0xED}, 1005, ""},
                      CloseCase{"invalid_utf8_replaced",
                                {0x03, 0xE9, 'a', 0xFF, 'b', 0xC3, 0xA9},
                                1001,
                                "a\xEF\xBF\xBD"
                                "b\xC3\xA9 (going_away)"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(WsFrameTest, CloseCodeNames) {
  // An empty name means the code has none. The last four rows cover unnamed codes between the
  // named ones and numbers on either side of them.
  const std::pair<uint16_t, std::string_view> names[] = {{1000, "normal"},
                                                         {1001, "going_away"},
                                                         {1002, "protocol_error"},
                                                         {1003, "unsupported_data"},
                                                         {1006, "abnormal"},
                                                         {1007, "bad_data"},
                                                         {1008, "policy_violation"},
                                                         {1009, "too_big"},
                                                         {1010, "missing_extension"},
                                                         {1011, "internal_error"},
                                                         {1004, ""},
                                                         {1005, ""},
                                                         {999, ""},
                                                         {3000, ""}};
  for (const auto& [code, name] : names) EXPECT_EQ(close_code_name(code), name) << code;
}

// ---------------------------------------------------------------------------------------------
// The upgrade.

TEST(WsFrameTest, UpgradeRequestBytes) {
  // Compares the whole request, so header order, CRLF line ends and the closing empty line are all
  // part of the contract. The key is the caller's and goes in unchanged.
  EXPECT_EQ(upgrade_request("/apiws", "kws2.web.telegram.org", "dGhlIHNhbXBsZSBub25jZQ=="),
            "GET /apiws HTTP/1.1\r\n"
            "Host: kws2.web.telegram.org\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Protocol: binary\r\n"
            "\r\n");
}

struct AnswerCase {
  const char* name;
  // The answer already split into lines without their line ends, status line first.
  std::vector<std::string> lines;
  // Zero stands for a status that could not be read.
  int status;
  std::string status_line;
  std::map<std::string, std::string> headers;
  // Unset when the answer has no Location header or when its headers are not read.
  std::optional<std::string> location;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}

TEST(WsFrameTest, RedirectStatusesAreThoseThatNameAnotherLocation) {
  for (long status : {301, 302, 303, 307, 308}) EXPECT_TRUE(is_redirect_status(status)) << status;
  // Being in the 300 range is not enough: 300, 304, 305 and 306 are refused. 0 is here because the
  // answer parser reports it for an unreadable status.
  for (long status : {0, 101, 200, 300, 304, 305, 306, 309, 403}) EXPECT_FALSE(is_redirect_status(status)) << status;
}

class UpgradeAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(UpgradeAnswerTest, StatusHeadersAndLocation) {
  const auto& c = GetParam();
  UpgradeAnswer a = parse_upgrade_answer(c.lines);
  EXPECT_EQ(a.status_code, c.status);
  EXPECT_EQ(a.status_line, c.status_line);
  // Compares whole maps, so an unexpected extra header fails as surely as a missing one.
  EXPECT_EQ(a.headers, c.headers);
  EXPECT_EQ(a.location, c.location);
}

// With 101 the headers are not collected, so even a Location line is dropped. Otherwise names are
// lowercased and trimmed, values are trimmed, a later repeat replaces the earlier one, and
// "X-Empty:" stays with an empty value. The status must be a number as a whole: "30x" gives 0, not
// 30, and so does one too large to hold. A bad status does not stop header reading, as
// non_numeric_status shows. No lines at all yields the text "empty response".
INSTANTIATE_TEST_SUITE_P(
    WsFrame, UpgradeAnswerTest,
    ::testing::Values(
        AnswerCase{"switching_protocols_ignores_the_rest",
                   {"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Location: /elsewhere"},
                   101,
                   "HTTP/1.1 101 Switching Protocols",
                   {},
                   std::nullopt},
        AnswerCase{"redirect_with_location",
                   {"HTTP/1.1 302 Found", "Location: https://kws2-1.web.telegram.org:443/apiws", "Server: nginx"},
                   302,
                   "HTTP/1.1 302 Found",
                   {{"location", "https://kws2-1.web.telegram.org:443/apiws"}, {"server", "nginx"}},
                   "https://kws2-1.web.telegram.org:443/apiws"},
        AnswerCase{"names_case_insensitive_and_trimmed",
                   {"HTTP/1.1 301 Moved", "  LoCaTiOn :  https://a/  ", "CONTENT-LENGTH:0"},
                   301,
                   "HTTP/1.1 301 Moved",
                   {{"content-length", "0"}, {"location", "https://a/"}},
                   "https://a/"},
        AnswerCase{"repeated_name_keeps_last_and_lines_without_colon_skipped",
                   {"HTTP/1.1 403 Forbidden", "Set-Cookie: a=1", "garbage line", "set-cookie: b=2", "X-Empty:"},
                   403,
                   "HTTP/1.1 403 Forbidden",
                   {{"set-cookie", "b=2"}, {"x-empty", ""}},
                   std::nullopt},
        AnswerCase{"status_line_trimmed_and_two_fields_enough",
                   {"  HTTP/1.1 404  ", "Via: x"},
                   404,
                   "HTTP/1.1 404",
                   {{"via", "x"}},
                   std::nullopt},
        AnswerCase{"version_alone", {"HTTP/1.1"}, 0, "HTTP/1.1", {}, std::nullopt},
        AnswerCase{"non_numeric_status",
                   {"HTTP/1.1 OK fine", "Server: x"},
                   0,
                   "HTTP/1.1 OK fine",
                   {{"server", "x"}},
                   std::nullopt},
        AnswerCase{"partly_numeric_status", {"HTTP/1.1 30x Odd"}, 0, "HTTP/1.1 30x Odd", {}, std::nullopt},
        AnswerCase{"oversized_status",
                   {"HTTP/1.1 99999999999999999999 Huge"},
                   0,
                   "HTTP/1.1 99999999999999999999 Huge",
                   {},
                   std::nullopt},
        AnswerCase{"no_lines", {}, 0, "empty response", {}, std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace corvane::ws
