/*
 * Tests four things in the updater: the rule that decides whether a published version is an
 * update, how `read_release` turns an update record's JSON into one platform's release, the error
 * texts it gives for records it refuses, and which addresses `check_address` lets the updater
 * fetch. The version test checks `is_update` on every ordered pair from a sorted list. The record
 * tests pass the JSON text together with a platform name. The error tests compare only the start
 * of each error text.
 */
#include <gtest/gtest.h>

#include "shell/updater/http_client.hpp"
#include "shell/updater/release.hpp"

namespace quorvane::shell::updater {
namespace {

// Only for texts the tests know will parse, since `value()` is taken without checking the result
// first.
SemVer v(std::string_view text) {
  return parse_semver(text).value();
}

TEST(VersionRule, OnlyAStrictlyGreaterVersionIsAnUpdate) {
  // The list is sorted in the order the test demands. Numeric identifiers compare as numbers, so
  // beta.2 comes before beta.11, and build metadata is placed after the bare version. As a result,
  // "1.0.0+build.1" must count as an update over "1.0.0".
  const char* ascending[] = {"1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",    "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",    "1.0.0",         "1.0.0+build.1",
                             "1.0.0+build.2", "1.0.1",         "1.1.0",
                             "2.0.0"};
  const std::size_t n = std::size(ascending);
  // All 13 × 13 = 169 pairs are checked. An update is expected exactly when the release's index is
  // higher than the running version's. For example, release 7 ("1.0.0") over running 6
  // ("1.0.0-rc.1") is an update, the reverse is not, and equal indices are never an update.
  for (std::size_t running = 0; running < n; ++running) {
    for (std::size_t release = 0; release < n; ++release) {
      EXPECT_EQ(is_update(v(ascending[release]), v(ascending[running])), release > running)
          << "release " << ascending[release] << ", running " << ascending[running];
    }
  }
}

TEST(ReleaseRecord, ReadsTheTopLevelArchive) {
  // The record has no `platforms`, so `url` and `signature` come from the top level. The version's
  // text keeps its pre-release part and its build part unchanged.
  auto release = read_release(R"({"version":"1.2.3-rc.1+b7","notes":"Fixes","pub_date":
      "2025-01-02T03:04:05Z","url":"https://x.test/a.tar.gz","signature":"c2ln"})",
                              "linux-x86_64");
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version.text(), "1.2.3-rc.1+b7");
  EXPECT_EQ(release->notes, "Fixes");
  EXPECT_EQ(release->pub_date, "2025-01-02T03:04:05Z");
  EXPECT_EQ(release->url, "https://x.test/a.tar.gz");
  EXPECT_EQ(release->signature, "c2ln");
}

// A platform's entry replaces the top-level `url` and `signature`. A record without `notes` leaves
// `notes` as an empty optional rather than an empty text.
TEST(ReleaseRecord, PrefersThisPlatformsEntry) {
  const char* record = R"({"version":"2.0.0","url":"https://x.test/top","signature":"top",
      "platforms":{"darwin-x86_64":{"url":"https://x.test/mac","signature":"mac"},
                   "linux-x86_64":{"url":"https://x.test/linux","signature":"linux"}}})";
  auto linux_release = read_release(record, "linux-x86_64");
  ASSERT_TRUE(linux_release) << linux_release.error();
  EXPECT_EQ(linux_release->url, "https://x.test/linux");
  EXPECT_EQ(linux_release->signature, "linux");
  EXPECT_FALSE(linux_release->notes.has_value());
  auto mac = read_release(record, "darwin-x86_64");
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->url, "https://x.test/mac");
  // A platform the record does not list takes the top-level archive.
  auto other = read_release(record, "linux-aarch64");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->url, "https://x.test/top");
  // This expectation ties the test to a linux-x86_64 build.
  EXPECT_EQ(this_platform(), "linux-x86_64");
}

TEST(ReleaseRecord, RefusesWhatCannotBeRead) {
  // Only the start of each error is compared, because an unparsable body gets the JSON parser's
  // message after the colon. A `platforms` value of the wrong shape is refused even when a
  // top-level `url` and `signature` would do. Platforms that list only other systems fall back to
  // the top level, and fail there too.
  struct Case {
    const char* body;
    const char* error_start;
  } cases[] = {
      {"", "the update record cannot be read: "},
      {"{\"version\":", "the update record cannot be read: "},
      {"[]", "the update record is not a JSON object"},
      {R"({"url":"https://x/a","signature":"s"})", "the update record has no `version`"},
      {R"({"version":1,"url":"https://x/a","signature":"s"})",
       "the update record's `version` is not a text"},
      {R"({"version":"v1.0.0","url":"https://x/a","signature":"s"})",
       "the update record's version `v1.0.0` is not a semantic version"},
      {R"({"version":"1.0.0","signature":"s"})",
       "the update record has no `url` and `signature` for linux-x86_64"},
      {R"({"version":"1.0.0","url":"https://x/a"})",
       "the update record has no `url` and `signature` for linux-x86_64"},
      {R"({"version":"1.0.0","platforms":{"darwin-x86_64":{"url":"https://x/a","signature":"s"}}})",
       "the update record has no `url` and `signature` for linux-x86_64"},
      {R"({"version":"1.0.0","platforms":[],"url":"https://x/a","signature":"s"})",
       "the update record's `platforms` is not an object"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":"https://x/a"}})",
       "the update record's entry for linux-x86_64 is not an object"},
      {R"({"version":"1.0.0","notes":5,"url":"https://x/a","signature":"s"})",
       "the update record's `notes` is not a text"},
      {R"({"version":"1.0.0","url":"https://x/a","signature":false})",
       "the update record's `signature` is not a text"},
  };
  // The platform is fixed as linux-x86_64, which is the name the expected error texts carry.
  for (const auto& c : cases) {
    auto release = read_release(c.body, "linux-x86_64");
    ASSERT_FALSE(release) << c.body;
    EXPECT_TRUE(release.error().starts_with(c.error_start)) << c.body << " -> " << release.error();
  }
}

TEST(UpdaterAddresses, HttpsEverywherePlainHttpOnlyToThisComputer) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://quorvane.app/desktop/update.json", true},
      {"https://127.0.0.1:8443/u", true},
      {"http://127.0.0.1:8080/desktop/update.json", true},
      {"http://127.45.6.7/u", true},
      {"http://[::1]:9000/u", true},
      {"http://localhost:9000/u", true},
      {"http://quorvane.app/desktop/update.json", false},
      {"http://127.0.0.1.example.com/u", false},
      {"http://128.0.0.1/u", false},
      {"http://[::2]/u", false},
      {"http://0.0.0.0/u", false},
      {"ftp://127.0.0.1/u", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_address(c.url).ok(), c.allowed) << c.url;
}

}  // namespace
}  // namespace quorvane::shell::updater
