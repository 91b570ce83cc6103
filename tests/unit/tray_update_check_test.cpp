// Release versions and how they compare, the status a tag gives, and the cache file's text.
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "tray/update_check.hpp"

namespace corvane::tray {
namespace {

using nlohmann::ordered_json;

TEST(TrayReleaseVersionTest, Parsing) {
  struct Case {
    const char* text;
    std::vector<uint64_t> parts;
  };
  const Case cases[] = {
      {"1.8.1", {1, 8, 1}},
      {"V2.0-beta", {2, 0}},
      {"1..3", {1, 0, 3}},
      {"abc", {0}},
      {"", {0}},
      {"  vVv  ", {0}},
      {" v1.9.0 ", {1, 9, 0}},
      {"1.9.0-rc1", {1, 9, 0}},
      {"1.x2.3b", {1, 0, 3}},
      {"1.", {1, 0}},
      {".5", {0, 5}},
      {"v-1", {0}},
      {"0010.02", {10, 2}},
      {"99999999999999999999999.1", {UINT64_MAX, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_tuple(c.text), c.parts) << '"' << c.text << '"';
}

TEST(TrayReleaseVersionTest, Comparison) {
  struct Case {
    const char* a;
    const char* b;
    bool greater;
  };
  const Case cases[] = {
      {"1.9.0", "1.8.1", true}, {"1.8.1", "1.9.0", false}, {"1.8", "1.8.0", false},       {"1.8.0", "1.8", false},
      {"1.8.0.1", "1.8", true}, {"1.10", "1.9", true},     {"1.9.0-rc1", "1.9.0", false}, {"1.9.0", "1.9.0-rc1", false},
      {"V2", "v1.99.99", true}, {"abc", "0", false},       {"0.0.1", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(version_gt(c.a, c.b), c.greater) << c.a << " > " << c.b;
}

TEST(TrayReleaseVersionTest, StatusFromATag) {
  UpdateStatus status;
  apply_release_tag(status, "vV1.9.0", "  https://example.org/r  ", " v1.8.1 ");
  EXPECT_EQ(status.latest, "1.9.0");
  EXPECT_EQ(status.html_url, "https://example.org/r");
  EXPECT_TRUE(status.has_update);
  EXPECT_FALSE(status.ahead_of_release);

  apply_release_tag(status, "", "", "1.8.1");
  EXPECT_EQ(status.latest, std::nullopt);
  EXPECT_EQ(status.html_url, build::RELEASES_PAGE_URL);
  EXPECT_FALSE(status.has_update);

  // Nothing but v's: a release is known, its version is empty and newer than nothing.
  apply_release_tag(status, "v", " ", "1.8.1");
  EXPECT_EQ(status.latest, "");
  EXPECT_FALSE(status.has_update);
  EXPECT_FALSE(status.ahead_of_release);
}

TEST(TrayReleaseCacheTest, TextIsOneLineWithSpacedSeparatorsAndAsciiEscapes) {
  ordered_json cache;
  cache["last_attempt_at"] = 1765842000.25;
  cache["etag"] = "W/\"x\"";
  cache["tag_name"] = "v1.9.0";
  cache["assets"] = ordered_json::array({ordered_json{{"name", "Сборка\n"}, {"url", "u"}, {"digest", ""}}});
  cache["empty"] = ordered_json::array();
  cache["none"] = ordered_json::object();
  cache["whole"] = 1765842000.0;
  EXPECT_EQ(format_cache(cache),
            R"({"last_attempt_at": 1765842000.25, "etag": "W/\"x\"", "tag_name": "v1.9.0", )"
            R"("assets": [{"name": "\u0421\u0431\u043e\u0440\u043a\u0430\n", "url": "u", "digest": ""}], )"
            R"("empty": [], "none": {}, "whole": 1765842000.0})");
  EXPECT_EQ(parse_cache(format_cache(cache)), cache);
}

TEST(TrayReleaseCacheTest, AnythingButAnObjectReadsAsEmpty) {
  for (const char* content : {"", "[1]", "\"text\"", "null", "{\"a\": ", "{\"a\": \"\xff\"}", "\xef\xbb\xbf{}x"}) {
    EXPECT_EQ(parse_cache(content), ordered_json::object()) << content;
  }
  EXPECT_EQ(parse_cache(R"({"etag": "e"})")["etag"], "e");
  EXPECT_EQ(load_cache(std::nullopt), ordered_json::object());
  EXPECT_EQ(load_cache(std::filesystem::path("/nonexistent/cache.json")), ordered_json::object());
}

}  // namespace
}  // namespace corvane::tray
