/*
 * Serves the window's pages from a table of Brotli-compressed files built into the program. A
 * request path is tried against up to four keys, each lookup being one hash into the slot array
 * and one key comparison, and the body found is decompressed into a fresh string. Pages, including
 * the fallback answer, get each nonce placeholder replaced. They also get a copy of the configured
 * policy, extended with those nonces and with the page's hash sources, rendered as header text.
 */
#include "config/interface_files.hpp"

#include <brotli/decode.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "config/embedded_table.hpp"
#include "url/url.hpp"

namespace quorvane::config {
namespace {

// Adds "/" only when it is missing: "a.js" becomes "/a.js", and "" becomes "/".
std::string with_leading_slash(std::string_view key) {
  std::string out;
  if (!key.starts_with('/')) out.push_back('/');
  out.append(key);
  return out;
}

// A random unsigned 64-bit number from the system's random source, in decimal.
std::string fresh_nonce() {
  // Initialised once, on first use; sodium_init reports failure with a negative value.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();  // no random source: a page must never go out with a guessable nonce
  std::uint64_t value = 0;
  randombytes_buf(&value, sizeof value);
  return std::to_string(value);
}

void add_source(ContentSecurityPolicy& policy, const std::string& directive,
                std::string_view source) {
  auto it = policy.find(directive);
  if (it == policy.end()) {
    // Without the directive the page falls back to default-src; keep what that allowed.
    auto fallback = policy.find("default-src");
    // For example, with default-src "'self'" and no script-src, adding "'nonce-7'" gives
    // script-src "'self' 'nonce-7'"; with no default-src the result is just "'nonce-7'".
    it = policy.emplace(directive, fallback == policy.end() ? "" : fallback->second).first;
  }
  if (!it->second.empty()) it->second.push_back(' ');
  it->second.append(source);
}

// Directives are joined with "; " in the hash map's iteration order, and one with no sources
// appears as its bare name.
std::string policy_header(const ContentSecurityPolicy& policy) {
  std::string out;
  for (const auto& [directive, sources] : policy) {
    if (!out.empty()) out.append("; ");
    out.append(directive);
    if (!sources.empty()) {
      out.push_back(' ');
      out.append(sources);
    }
  }
  return out;
}

// Replaces every nonce placeholder in the page, each occurrence with a nonce of its own, and
// adds the matching sources to the policy.
void complete_page(std::string& page, ContentSecurityPolicy& policy) {
  std::string out;
  out.reserve(page.size());
  std::size_t at = 0;
  for (;;) {
    std::size_t script = page.find(script_nonce_placeholder, at);
    std::size_t style = page.find(style_nonce_placeholder, at);
    // npos is the largest value, so the minimum is the first placeholder still left, and it is
    // npos only when neither remains.
    std::size_t next = std::min(script, style);
    if (next == std::string::npos) break;
    bool is_script = next == script;
    // Each occurrence gets a new nonce and adds its own source to the policy.
    std::string nonce = fresh_nonce();
    out.append(page, at, next - at);
    out.append(nonce);
    add_source(policy, is_script ? "script-src" : "style-src", "'nonce-" + nonce + "'");
    at = next + (is_script ? script_nonce_placeholder : style_nonce_placeholder).size();
  }
  out.append(page, at, std::string::npos);
  page = std::move(out);
}

}  // namespace

int InterfaceFileTable::find(std::string_view key) const {
  const auto& slots = table_->slots;
  if (slots.empty()) return -1;
  // The mask picks a slot only because the slot count is a power of two.
  std::int32_t index = slots[embedded::key_hash(key, table_->seed) & (slots.size() - 1)];
  // A key that is not in the table can still land on an occupied slot, so the stored key is
  // compared too.
  if (index < 0 || table_->files[index].key != key) return -1;
  return index;
}

std::optional<std::string> InterfaceFileTable::body(int index) const {
  // The -1 from find lands here, so callers can pass find's result straight through.
  if (index < 0 || static_cast<std::size_t>(index) >= table_->files.size()) return std::nullopt;
  const auto& stored = table_->files[index].stored;

  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!decoder) return std::nullopt;
  std::string out;
  // The buffer starts at the compressed size, at least 64 bytes, and doubles whenever the decoder
  // needs more room: 1000 stored bytes that inflate to 5000 grow it through 1000, 2000, 4000 and
  // 8000.
  out.resize(std::max<std::size_t>(stored.size(), 64));
  std::size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  std::size_t written = 0;
  BrotliDecoderResult result;
  for (;;) {
    std::size_t available_out = out.size() - written;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
    result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    written = out.size() - available_out;
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
    out.resize(out.size() * 2);
  }
  BrotliDecoderDestroyInstance(decoder);
  // A decoding error, or input that ends before the stream does, gives nothing; the decoder has
  // already been freed on both paths.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  out.resize(written);
  return out;
}

std::optional<std::string> InterfaceFileTable::get(std::string_view key) const {
  return body(find(with_leading_slash(key)));
}

std::vector<std::pair<std::string, std::string>> InterfaceFileTable::list() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(table_->files.size());
  for (std::size_t i = 0; i < table_->files.size(); ++i) {
    // A body that fails to decompress is listed as empty, so every key still appears.
    out.emplace_back(std::string(table_->files[i].key),
                     body(static_cast<int>(i)).value_or(std::string()));
  }
  return out;
}

std::vector<HashSource> InterfaceFileTable::hash_sources(std::string_view page_key) const {
  std::vector<HashSource> out = global_sources_;
  std::string key = with_leading_slash(page_key);
  for (const auto& page : table_->pages) {
    if (page.key != key) continue;
    for (const auto& source : page.sources)
      out.push_back({source.kind, std::string(source.text)});
  }
  return out;
}

std::string_view content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> types{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".txt", "text/plain"},
  }};
  // The first extension that ends the key wins: "/a.js.map" is sent as JSON. A key that matches
  // none of these gets application/octet-stream.
  for (const auto& [extension, type] : types) {
    if (key.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

ServedFile serve_interface_file(const InterfaceFileTable& table,
                                const ContentSecurityPolicy& policy,
                                std::string_view request_path) {
  // One trailing slash is trimmed before decoding, so "/docs/" and "/docs" try the same keys.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = url::percent_decode(request_path);
  if (path.starts_with('/')) path.erase(0, 1);
  // The root path maps to the start page.
  if (path.empty()) path = "index.html";

  std::string key;
  int index = -1;
  // Keys are tried in order: "docs" tries "/docs", "/docs.html" and "/docs/index.html", then the
  // start page "/index.html".
  for (const std::string& candidate :
       {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    index = table.find(candidate);
    if (index >= 0) {
      key = candidate;
      break;
    }
  }

  ServedFile served;
  // When not even "/index.html" is in the table, the answer is an empty body that is typed and
  // completed as that page.
  served.content_type = std::string(content_type_for(index >= 0 ? key : "/index.html"));
  served.body = table.body(index).value_or(std::string());
  if (index < 0 || key.ends_with(".html")) {
    // The nonces go into a copy, so the shared policy stays unchanged for later requests.
    ContentSecurityPolicy completed = policy;
    complete_page(served.body, completed);
    for (const HashSource& source : table.hash_sources(index >= 0 ? key : "/index.html")) {
      add_source(completed, source.kind == HashSource::Kind::script ? "script-src" : "style-src",
                 source.source);
    }
    served.content_security_policy = policy_header(completed);
  }
  return served;
}

}  // namespace quorvane::config
