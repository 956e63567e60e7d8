// What the host relies on in the interface layer's build: the page's elements in order, a
// stylesheet with the seven Inter Variable faces, and a script that marks the drag region.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "config/interface_files.hpp"

namespace quorvane::config {
namespace {

// The keys that the page's script and stylesheet elements name.
struct PageRefs {
  // Either key is left empty when the page has no element of the matching form.
  std::string script, stylesheet;
};

// Takes the URL from the first element of each exact form, with the attributes in this order and
// spacing; an element written any other way is not matched, so its key stays empty and the tests
// fail on that.
PageRefs page_refs(const std::string& page) {
  std::smatch script, style;
  std::regex_search(page, script,
                    std::regex(R"re(<script type="module" crossorigin src="([^"]+)"></script>)re"));
  std::regex_search(page, style,
                    std::regex(R"re(<link rel="stylesheet" crossorigin href="([^"]+)">)re"));
  return {script.empty() ? "" : script[1].str(), style.empty() ? "" : style[1].str()};
}

TEST(InterfaceLayer, ThePageHoldsItsElementsInDocumentOrder) {
  auto table = embedded_interface_files();
  // Dereferences without a check: the table is expected to hold /index.html.
  std::string page = *table.get("/index.html");
  PageRefs refs = page_refs(page);
  ASSERT_FALSE(refs.script.empty()) << page;
  ASSERT_FALSE(refs.stylesheet.empty()) << page;
  // The keys named by the page must also be entries of the same table.
  EXPECT_TRUE(table.get(refs.script).has_value());
  EXPECT_TRUE(table.get(refs.stylesheet).has_value());

  const std::string in_order[] = {
      "<!doctype html>",
      "<html lang=\"en\">",
      "<meta charset=\"UTF-8\" />",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />",
      "<meta name=\"referrer\" content=\"no-referrer\" />",
      "<meta name=\"color-scheme\" content=\"light dark\" />",
      "<style nonce=\"" + std::string(style_nonce_placeholder) +
          "\">html{background:#fff}@media (prefers-color-scheme:dark){html{background:#0a0a0a}}"
          "</style>",
      "<title>Quorvane</title>",
      "<script type=\"module\" crossorigin src=\"" + refs.script + "\"></script>",
      "<link rel=\"stylesheet\" crossorigin href=\"" + refs.stylesheet + "\">",
      "<body>",
      "<div id=\"root\"></div>",
      "</body>",
  };
  // Each search starts just past the previous match, so the pieces must appear in this sequence,
  // though other text may sit between them; a title found at 300 with length 22 starts the script
  // search at 322.
  std::size_t at = 0;
  for (const auto& piece : in_order) {
    std::size_t found = page.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << page;
    at = found + piece.size();
  }
  // Four meta elements, one style element, one script (with a source: nothing inline).
  auto count = [&](std::string_view what) {
    std::size_t n = 0;
    // Resuming at i + 1 rather than past the match would also count overlapping occurrences.
    for (std::size_t i = page.find(what); i != std::string::npos; i = page.find(what, i + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("<meta"), 4u);
  EXPECT_EQ(count("<style"), 1u);
  EXPECT_EQ(count("<script"), 1u);
  // The script nonce placeholder must not occur at all, since the page has no inline script to
  // tag.
  EXPECT_EQ(count(script_nonce_placeholder), 0u);
  // The 6 is the length of "<body>"; removing whitespace afterwards makes the check ignore
  // formatting and compare only what follows the body tag.
  std::string body = page.substr(page.find("<body>") + 6);
  body = std::regex_replace(body, std::regex(R"(\s+)"), "");
  EXPECT_EQ(body, "<divid=\"root\"></div></body></html>");
}

TEST(InterfaceLayer, TheStylesheetDeclaresSevenInterVariableFaces) {
  auto table = embedded_interface_files();
  std::string css = *table.get(page_refs(*table.get("/index.html")).stylesheet);
  // Captures each @font-face block's declarations; the match needs no space before the brace and
  // no nested braces, as in minified CSS.
  std::regex face(R"(@font-face\{([^}]*)\})");
  std::set<std::string> subsets, files;
  for (std::sregex_iterator it(css.begin(), css.end(), face), end; it != end; ++it) {
    std::string rules = (*it)[1];
    // Faces of other families are skipped, not failed.
    if (rules.find("Inter Variable") == std::string::npos) continue;
    EXPECT_NE(rules.find("font-style:normal"), std::string::npos) << rules;
    EXPECT_NE(rules.find("font-display:swap"), std::string::npos) << rules;
    EXPECT_NE(rules.find("font-weight:100 900"), std::string::npos) << rules;
    EXPECT_NE(rules.find("unicode-range:U+"), std::string::npos) << rules;
    std::smatch src;
    // Group 1 is the whole URL and group 2 the subset between "inter-" and "-wght", so
    // /assets/inter-latin-ext-wght-normal-X.woff2 yields latin-ext.
    ASSERT_TRUE(std::regex_search(
        rules, src,
        std::regex(
            R"re(src:url\((/assets/inter-([a-z-]+)-wght-normal-[^)]+\.woff2)\) format\("woff2-variations"\))re")))
        << rules;
    EXPECT_TRUE(table.get(src[1].str()).has_value()) << src[1];
    files.insert(src[1]);
    subsets.insert(src[2]);
  }
  // Sets drop repeats, so seven distinct files together with exactly these seven subsets means one
  // face per subset.
  EXPECT_EQ(files.size(), 7u);
  EXPECT_EQ(subsets, (std::set<std::string>{"latin", "latin-ext", "cyrillic", "cyrillic-ext",
                                            "greek", "greek-ext", "vietnamese"}));
}

TEST(InterfaceLayer, TheScriptDrawsAHeaderMarkedAsTheDragRegion) {
  auto table = embedded_interface_files();
  // The script is reached through the page's own reference, not through a fixed key.
  std::string script = *table.get(page_refs(*table.get("/index.html")).script);
  EXPECT_NE(script.find("data-quorvane-drag-region"), std::string::npos);
  EXPECT_NE(script.find("\"root\""), std::string::npos);
  EXPECT_NE(script.find("Quorvane"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::config
