// The shell's page script as the build makes it: its files joined in file-name order, named by
// the content-security-policy source of their SHA-256.

#include "shell/gtk/page_script.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "shell/glib_owned.hpp"

namespace quorvane::testing {

// The page script and hash source built from the fixture folder; the second case below expects
// them to match that folder by the same rules as the shell's own script.
std::string_view fixture_page_script();
std::string_view fixture_page_script_hash_source();

namespace {

// Collects only the .js files directly inside `dir`, with no recursion. It sorts them by full
// path, which within one folder is name order, and appends their bytes unchanged. Binary mode
// keeps line endings as stored. A folder with no scripts yields an empty string.
std::string joined_in_name_order(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().extension() == ".js") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    text += body.str();
  }
  return text;
}

// Worked out here with GLib, apart from the generator's own code.
std::string sha256_source(std::string_view text) {
  // Hashes the exact bytes of `text` and gives the 32-byte digest as standard base64. The result
  // is wrapped as 'sha256-…' in single quotes, the form a content-security-policy source takes.
  const shell::Owned<GChecksum, g_checksum_free> checksum(g_checksum_new(G_CHECKSUM_SHA256));
  g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(text.data()),
                    static_cast<gssize>(text.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum.get(), digest, &length);
  const shell::OwnedText base64(g_base64_encode(digest, length));
  return "'sha256-" + std::string(base64.get()) + "'";
}

TEST(PageScript, JoinsItsFilesInNameOrderAndCarriesTheirHashSource) {
  const std::filesystem::path source_dir = QUORVANE_SOURCE_DIR;
  struct Case {
    std::string_view text, hash_source;
    std::string expected;
  };
  const Case cases[] = {
      {shell::gtk::page_script(), shell::gtk::page_script_hash_source(),
       joined_in_name_order(source_dir / "src/shell/gtk/scripts")},
      {fixture_page_script(), fixture_page_script_hash_source(),
       joined_in_name_order(source_dir / "tests/shell/gtk/fixture/page_script")},
  };
  for (const auto& c : cases) {
    // An empty folder would make every comparison below pass on two empty texts, so the expected
    // text must have content first.
    ASSERT_FALSE(c.expected.empty());
    EXPECT_EQ(c.text, c.expected);
    EXPECT_EQ(c.hash_source, sha256_source(c.expected));
    // 32 digest bytes encode to 44 base64 characters, the last being a single '=' pad; that is 43
    // characters and then '='.
    EXPECT_TRUE(
        std::regex_match(std::string(c.hash_source), std::regex("'sha256-[A-Za-z0-9+/]{43}='")));
  }
}

}  // namespace
}  // namespace quorvane::testing
