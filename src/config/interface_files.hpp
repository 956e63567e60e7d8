#pragma once
// The interface files built into the program, and how the window's page requests are answered
// from them under the content-security policy.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/content_security_policy.hpp"

namespace quorvane::config {

// A content-security-policy source that a page needs, e.g. "'sha256-...'".
struct HashSource {
  enum class Kind { script, style } kind;
  std::string source;

  friend bool operator==(const HashSource&, const HashSource&) = default;
};

namespace embedded {
struct Table;
}

// Markers in a page's text that serving replaces with a fresh nonce per occurrence.
inline constexpr std::string_view script_nonce_placeholder = "__QUORVANE_SCRIPT_NONCE__";
inline constexpr std::string_view style_nonce_placeholder = "__QUORVANE_STYLE_NONCE__";

// The table of interface files made when the program is built, with the hash sources that apply
// to every page (those of the scripts the shell places in pages, given when the table is
// gathered). Read-only; copies share the static data, so it may be read from any thread.
class InterfaceFileTable {
 public:
  InterfaceFileTable(const embedded::Table& table, std::vector<HashSource> global_sources)
      : table_(&table), global_sources_(std::move(global_sources)) {}

  // The file's body, decompressed into a buffer of its own; nothing when the key is not in the
  // table. "/" is put in front of a key that does not begin with one.
  std::optional<std::string> get(std::string_view key) const;
  // Every key with its decompressed body, in key order.
  std::vector<std::pair<std::string, std::string>> list() const;
  // The sources that apply to every page, then the page's own (none when it has no entry).
  std::vector<HashSource> hash_sources(std::string_view page_key) const;

  // Index of the file with this exact key ("/" included), or -1. One hash and one comparison.
  int find(std::string_view key) const;
  // The decompressed body of the file at this index.
  std::optional<std::string> body(int index) const;

 private:
  const embedded::Table* table_;
  std::vector<HashSource> global_sources_;
};

// The table built into the program from the interface layer's build output.
InterfaceFileTable embedded_interface_files(std::vector<HashSource> global_sources = {});

// A response to one of the page's requests for the app's own content.
struct ServedFile {
  std::string body;
  std::string content_type;
  // Set for pages: the completed policy for the "Content-Security-Policy" header.
  std::optional<std::string> content_security_policy;
};

// Answers a request for the app's own content. Every path is answered: one that the table does
// not hold gets the page "index.html". Pages get fresh nonces and the completed policy.
ServedFile serve_interface_file(const InterfaceFileTable& table,
                                const ContentSecurityPolicy& policy, std::string_view request_path);

// The content type sent for a file, by its name's extension.
std::string_view content_type_for(std::string_view key);

}  // namespace quorvane::config
