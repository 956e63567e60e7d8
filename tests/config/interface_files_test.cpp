// The interface-file table as the generator makes it: keys, bodies, lookups and hash sources,
// for the interface layer's real build output and for a fixture with what that build lacks.

#include "config/interface_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

#include <unistd.h>

#include "helpers.hpp"

namespace quorvane::config {
namespace {

using test::files_under;
using test::sha256_source;

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in{std::string(text)};
  while (std::getline(in, item, separator)) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// The init script the build found: the shell's injected scripts in file-name order.
std::string expected_shell_init_script() {
  std::vector<std::filesystem::path> scripts;
  for (const auto& path : split(QUORVANE_TEST_SHELL_INIT_SCRIPTS, '|'))
    scripts.emplace_back(path);
  std::sort(scripts.begin(), scripts.end(),
            [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
  std::string text;
  for (const auto& path : scripts)
    text += test::read_bytes(path);
  return text;
}

TEST(InterfaceFileTable, HoldsEveryFileOfTheBuildOutputByteForByte) {
  InterfaceFileTable table = embedded_interface_files();
  auto expected = files_under(test::ui_dist);
  ASSERT_FALSE(expected.empty()) << "ui/dist is missing; the build makes it";

  auto listed = table.list();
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
    EXPECT_EQ(table.get(std::string_view(key).substr(1)), bytes) << "without the leading /";
  }
}

TEST(InterfaceFileTable, TheBuildGivesOnePageOneScriptOneStylesheetAndSevenFonts) {
  std::map<std::string, int> by_extension;
  for (const auto& [key, body] : embedded_interface_files().list()) {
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
    for (std::string_view key : std::initializer_list<std::string_view>{
             "", "/", "/index.htm", "/index.html/", "/INDEX.HTML", "index", "/assets", "/assets/",
             "//index.html", std::string_view("/index.html\0", 12)}) {
      EXPECT_FALSE(table.get(key).has_value()) << '"' << key << '"';
    }
    // Every key found, and a key that differs in one byte not.
    for (const auto& [key, body] : table.list()) {
      EXPECT_GE(table.find(key), 0) << key;
      std::string changed = key;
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
  EXPECT_EQ(table.get("/assets/empty.txt"), std::string());
  EXPECT_EQ(table.get("/a b.txt"), "spaced name\n");
  EXPECT_EQ(table.get("assets/data.bin")->size(), 256u * 40);
}

TEST(InterfaceFileTable, GlobalSourceIsTheHashOfTheShellInitScript) {
  auto table = embedded_interface_files();
  EXPECT_EQ(table.shell_init_script(), expected_shell_init_script());
  auto sources = table.hash_sources("/index.html");
  ASSERT_EQ(sources.size(), 1u) << "the page carries no inline script of its own";
  EXPECT_EQ(sources[0].kind, HashSource::Kind::script);
  EXPECT_EQ(sources[0].source.size(), 53u);
  EXPECT_TRUE(std::regex_match(sources[0].source, std::regex("'sha256-[A-Za-z0-9+/]{43}='")));
  EXPECT_EQ(sources[0].source, sha256_source(expected_shell_init_script()));
  EXPECT_EQ(table.hash_sources("index.html"), sources);
  EXPECT_EQ(table.hash_sources("/not-a-page"), sources) << "no entry: the global sources only";
}

TEST(InterfaceFileTable, InitScriptsJoinInFileNameOrder) {
  auto table = test::fixture_interface_files();
  std::string init = test::read_bytes(test::source_dir / "tests/config/fixture/init/10-first.js") +
                     test::read_bytes(test::source_dir / "tests/config/fixture/init/20-second.js");
  EXPECT_EQ(table.shell_init_script(), init);
  EXPECT_EQ(table.hash_sources("/index.html"),
            (std::vector<HashSource>{{HashSource::Kind::script, sha256_source(init)}}));
}

TEST(InterfaceFileTable, PagesWithInlineScriptsCarryTheirHashes) {
  auto table = test::fixture_interface_files();
  auto global = table.hash_sources("/index.html");
  ASSERT_EQ(global.size(), 1u);
  auto about = table.hash_sources("/about.html");
  EXPECT_EQ(
      about,
      (std::vector<HashSource>{
          global[0],
          {HashSource::Kind::script, sha256_source("window.about = \"inline one\";")},
          {HashSource::Kind::script, sha256_source("\n  window.about += ' and </scrip> two';\n")},
      }));
  EXPECT_EQ(table.hash_sources("/docs/index.html"), global);
}

TEST(InterfaceFileTableGenerator, RefusesAnOutputWithoutThePage) {
  auto dir =
      std::filesystem::temp_directory_path() / ("quorvane-table-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "dist");
  { std::ofstream(dir / "dist" / "other.html") << "<p>"; }
  std::string command = std::string(QUORVANE_TEST_INTERFACE_TABLE_TOOL) + " --dist '" +
                        (dir / "dist").string() + "' --out '" + (dir / "out.cpp").string() +
                        "' --function x::y 2>/dev/null";
  int status = std::system(command.c_str());
  EXPECT_NE(status, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "out.cpp"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvane::config
