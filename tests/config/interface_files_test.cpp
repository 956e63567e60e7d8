// The interface-file table as the generator makes it: keys, bodies, lookups and hash sources,
// for the interface layer's real build output and for a fixture with what that build lacks.

#include "config/interface_files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <unistd.h>

#include "helpers.hpp"

namespace quorvane::config {
namespace {

using test::files_under;
using test::sha256_source;

// files_under keys each build file as "/" plus its relative path, which is the same form the table
// lists.
TEST(InterfaceFileTable, HoldsEveryFileOfTheBuildOutputByteForByte) {
  InterfaceFileTable table = embedded_interface_files();
  auto expected = files_under(test::ui_dist);
  ASSERT_FALSE(expected.empty())
      << "the interface layer's build output is missing; the build makes it";

  auto listed = table.list();
  // The map keeps one entry per key, so a size different from the list's shows that a key was
  // listed twice.
  std::map<std::string, std::string> actual(listed.begin(), listed.end());
  EXPECT_EQ(listed.size(), actual.size()) << "a key listed twice";
  ASSERT_EQ(actual.size(), expected.size());
  for (const auto& [key, bytes] : expected) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(actual.contains(key));
    EXPECT_EQ(actual[key], bytes);
    auto got = table.get(key);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, bytes);
    // Lookups accept a key without the leading slash: "index.html" gives the same bytes as
    // "/index.html".
    EXPECT_EQ(table.get(std::string_view(key).substr(1)), bytes) << "without the leading /";
  }
}

TEST(InterfaceFileTable, TheBuildGivesOnePageOneScriptOneStylesheetAndSevenFonts) {
  std::map<std::string, int> by_extension;
  for (const auto& [key, body] : embedded_interface_files().list()) {
    // For example, "/index.html" counts toward ".html" and each font toward ".woff2".
    by_extension[std::filesystem::path(key).extension().string()]++;
    if (key != "/index.html") {
      EXPECT_TRUE(key.starts_with("/assets/")) << key;
    }
  }
  EXPECT_EQ(by_extension,
            (std::map<std::string, int>{{".html", 1}, {".js", 1}, {".css", 1}, {".woff2", 7}}));
}

TEST(InterfaceFileTable, KeysNotInTheTableGiveNothing) {
  for (auto table : {embedded_interface_files(), test::fixture_interface_files()}) {
    // The last key is 12 bytes, "/index.html" plus a NUL, so a lookup that stopped at the NUL
    // would wrongly find the page.
    for (std::string_view key : std::initializer_list<std::string_view>{
             "", "/", "/index.htm", "/index.html/", "/INDEX.HTML", "index", "/assets", "/assets/",
             "//index.html", std::string_view("/index.html\0", 12)}) {
      EXPECT_FALSE(table.get(key).has_value()) << '"' << key << '"';
    }
    // Every key found, and a key that differs in one byte not.
    for (const auto& [key, body] : table.list()) {
      EXPECT_GE(table.find(key), 0) << key;
      std::string changed = key;
      // Flipping the low bit of the last byte turns "/index.html" into "/index.htmm". find gives
      // -1 for an absent key and an index of 0 or more for a present one.
      changed.back() ^= 1;
      EXPECT_EQ(table.find(changed), -1) << changed;
    }
  }
}

TEST(InterfaceFileTable, FixtureBodiesSurviveCompressionIncludingEmptyAndBinaryFiles) {
  auto table = test::fixture_interface_files();
  auto expected = files_under(test::fixture_dist);
  auto listed = table.list();
  std::map<std::string, std::string> actual(listed.begin(), listed.end());
  EXPECT_EQ(actual, expected);
  // An empty file is present with an empty body, not absent.
  EXPECT_EQ(table.get("/assets/empty.txt"), std::string());
  EXPECT_EQ(table.get("/a b.txt"), "spaced name\n");
  // The expected size is 256 × 40 = 10240 bytes, and the key is looked up without its leading
  // slash.
  EXPECT_EQ(table.get("assets/data.bin")->size(), 256u * 40);
}

TEST(InterfaceFileTable, SourcesGivenAtGatheringApplyToEveryPage) {
  EXPECT_TRUE(embedded_interface_files().hash_sources("/index.html").empty())
      << "the page carries no inline script of its own";
  const std::vector<HashSource> given{test::page_script_source};
  auto table = embedded_interface_files(given);
  EXPECT_EQ(table.hash_sources("/index.html"), given);
  EXPECT_EQ(table.hash_sources("index.html"), given);
  // A key that is not in the table still gets the given sources.
  EXPECT_EQ(table.hash_sources("/not-a-page"), given) << "no entry: the given sources only";
}

TEST(InterfaceFileTable, PagesWithInlineScriptsCarryTheirHashesAfterTheGivenOnes) {
  auto table = test::fixture_interface_files({test::page_script_source});
  const std::vector<HashSource> global{test::page_script_source};
  auto about = table.hash_sources("/about.html");
  // The given sources come first, then each inline script's hash in page order. The second
  // script's text keeps its newline and indentation, so its hash covers exactly what lies between
  // the tags.
  EXPECT_EQ(
      about,
      (std::vector<HashSource>{
          test::page_script_source,
          {HashSource::Kind::script, sha256_source("window.about = \"inline one\";")},
          {HashSource::Kind::script, sha256_source("\n  window.about += ' and </scrip> two';\n")},
      }));
  // A page with no inline script gets only the given sources.
  EXPECT_EQ(table.hash_sources("/docs/index.html"), global);
}

TEST(InterfaceFileTableGenerator, RefusesAnOutputWithoutThePage) {
  // The process id in the folder name keeps concurrent test runs from sharing a folder.
  auto dir =
      std::filesystem::temp_directory_path() / ("quorvane-table-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "dist");
  { std::ofstream(dir / "dist" / "other.html") << "<p>"; }
  // The dist folder has no index.html, and the tool's error output is discarded.
  std::string command = std::string(QUORVANE_TEST_INTERFACE_TABLE_TOOL) + " --dist '" +
                        (dir / "dist").string() + "' --out '" + (dir / "out.cpp").string() +
                        "' --function x::y 2>/dev/null";
  int status = std::system(command.c_str());
  // A refused run exits nonzero and writes no output file.
  EXPECT_NE(status, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "out.cpp"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvane::config
