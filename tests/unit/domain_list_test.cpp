/*
 * Checks the steps a list of fallback domains goes through: parse_domain_list splits text into
 * entries and decodes the scrambled ones as dd does, then normalize_domain_pool trims, lower-cases
 * and drops invalid and repeated names. The first steps leave case and validity alone, so the
 * order matters: decoding looks for a lower-case ".com" and has to come before lower-casing. The
 * last test runs both steps on one small file.
 */
#include "protocol/domain_list.hpp"

#include <gtest/gtest.h>

#include <set>

namespace corvane {
namespace {

// The build's decoder suffix, spelled out so that a change to it is a deliberate one.
constexpr const char* SUFFIX = ".cv.pw";

std::string with_suffix(const std::string& prefix) {
  return prefix + SUFFIX;
}

// The count of ASCII letters before ".com" is the distance each letter moves back in the alphabet,
// and the suffix replaces ".com". In "Bcd.com" the count is 3, so B, c and d become Y, z and a.
// With 27 letters the distance is 27 - 26 = 1.
TEST(DomainListTest, DdDecodesOnlyExactLowerCaseDotCom) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"example.org", "example.org"},
      {"EXAMPLE.COM", "EXAMPLE.COM"},  // ".COM" is not the scrambled form
      {"example.com.org", "example.com.org"},
      {"lbsxnvo-gki.com", with_suffix("brindle-way")},                     // 10 letters back by 10; "-" stays
      {"sbyxlbsnqo7.com", with_suffix("ironbridge7")},                     // digits stay and are not counted
      {"Bcd.com", with_suffix("Yza")},                                     // wraps around within each case
      {std::string(27, 'b') + ".com", with_suffix(std::string(27, 'a'))},  // 27 letters: one place back
      {"\xc3\xa9"
       "b.com",
       with_suffix("\xc3\xa9"
                   "a")},  // é is not an ASCII letter
      {".com", SUFFIX},
  };
  for (const auto& c : cases) EXPECT_EQ(dd(c.name), c.expected) << c.name;
}

TEST(DomainListTest, BuiltInPoolDecodesToTwentyDistinctValidNames) {
  const auto pool = cfproxy_default_domains();
  // An ASSERT, because front() on an empty vector is undefined.
  ASSERT_EQ(pool.size(), 20u);
  EXPECT_EQ(pool.front(), with_suffix("ashgrove"));
  EXPECT_EQ(normalize_domain_pool(pool), pool);  // all valid, lower case, no repeats
}

// A "#" starts a comment only as the very first character, which is tested before trimming; that
// is why "  # not a comment" survives as an entry. Entries are not validated or lower-cased at
// this stage.
TEST(DomainListTest, ListFileParsing) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> expected;
  };
  // Some literals are split in two because a hex escape takes in every hex digit after it: "\xff"
  // directly followed by "b" would be read as one escape.
  const Case cases[] = {
      {"plain lines", "a.org\nb.org\n", {"a.org", "b.org"}},
      {"no final break", "a.org\nb.org", {"a.org", "b.org"}},
      {"CRLF, CR and Unicode breaks",
       "a.org\r\nb.org\rc.org\xe2\x80\xa8"
       "d.org\fe.org",
       {"a.org", "b.org", "c.org", "d.org", "e.org"}},
      {"blank and white-space lines", "\n  \n\t\na.org\n\n", {"a.org"}},
      {"entries trimmed, Unicode blanks too",
       "  a.org \t\n\xc2\xa0"
       "b.org\xe3\x80\x80\n",
       {"a.org", "b.org"}},
      {"comment only at column 0", "# comment\n  # not a comment\n#x.org\n", {"# not a comment"}},
      {"scrambled entries decoded", "lbsxnvo-gki.com\nEXAMPLE.COM\n", {with_suffix("brindle-way"), "EXAMPLE.COM"}},
      {"invalid byte replaced",
       "a\xff"
       "b.org\n",
       {"a\xef\xbf\xbd"
        "b.org"}},
      {"surrogate: one U+FFFD per byte", "\xed\xa0\x80.org", {"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.org"}},
      {"truncated sequence at the end", "a.org\n\xe2\x82", {"a.org", "\xef\xbf\xbd"}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_domain_list(c.text), c.expected) << c.what;
}

// Labels may have up to 63 characters and the whole name up to 253.
TEST(DomainListTest, IsValidDomain) {
  const std::string label63(63, 'a');
  // 3 * 63 letters, 3 dots and 61 letters make 253. Adding one "b" leaves the last label at 62,
  // within its own limit, so that case fails on the total length alone.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  std::string cyrillic63;
  for (int i = 0; i < 63; ++i) cyrillic63 += "\xd0\xb6";  // ж: 63 characters, 126 bytes
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"example.com", true},
      {"a-b.example.co", true},
      {"EXAMPLE.COM", true},
      {"xn--e1afmkfd.xn--p1ai", true},
      {"\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84", true},  // пример.рф
      {"a.1b", true},
      {"", false},
      {"com", false},  // a single label
      {".example.com", false},
      {"example.com.", false},
      {"a..com", false},  // an empty label
      {"-a.com", false},
      {"a-.com", false},
      {"a.b", false},   // last label of one letter
      {"a.12", false},  // last label without a letter
      {"a_b.com", false},
      {"a b.com", false},
      {"a\xff.com", false},  // ill-formed UTF-8 is not a letter
      {label63 + ".com", true},
      {label63 + "a.com", false},
      {cyrillic63 + ".com", true},  // lengths count characters, not bytes
      {cyrillic63 + "\xd0\xb6.com", false},
      {name253, true},
      {name253 + "b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_domain(c.name), c.valid) << c.name;
}

// The pool is lower-cased but never decoded: "EXAMPLE.COM" becomes "example.com" and stays so,
// although dd would unscramble that lower-case form. Lower-casing here goes beyond ASCII, unlike
// ascii_lower.
TEST(DomainListTest, NormalizeDomainPool) {
  struct Case {
    const char* what;
    std::vector<std::string> in;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"upper-case repeats fold into the first",
       {"a.org", "b.org", "A.ORG", "c.org", "B.Org"},
       {"a.org", "b.org", "c.org"}},
      {"trimmed, lower-cased, order of first appearance",
       {" B.org ", "a.org", "b.ORG", "bad_name", "a.org"},
       {"b.org", "a.org"}},
      {"capital .COM is kept as a plain name", {"EXAMPLE.COM"}, {"example.com"}},
      {"a blank-led # line is an invalid name", {"  # x.com"}, {}},
      {"non-ASCII lower-cased",
       {"\xd0\x9f\xd0\xa0\xd0\x98\xd0\x9c\xd0\x95\xd0\xa0.\xd0\xa0\xd0\xa4"},
       {"\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84"}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_domain_pool(c.in), c.expected) << c.what;
}

// Of the five entries, "bad" is a single label, "-x.org" starts with a hyphen, and the indented
// "#" line is no comment but an invalid name. That leaves two, fewer than
// CFPROXY_MIN_VALID_DOMAINS.
TEST(DomainListTest, FetchedFileOfFiveWithTwoValidStaysBelowTheMinimum) {
  auto pool = normalize_domain_pool(parse_domain_list("a.org\nbad\n-x.org\nb.org\n  # y.org\n"));
  EXPECT_EQ(pool, (std::vector<std::string>{"a.org", "b.org"}));
  EXPECT_LT(pool.size(), CFPROXY_MIN_VALID_DOMAINS);
}

}  // namespace
}  // namespace corvane
