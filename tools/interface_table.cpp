// Build-time generator of the interface-file table: every file of the interface layer's build
// output, Brotli-compressed, placed by a collision-free hash, with the content-security-policy
// hash sources of each page's inline scripts.
//
// interface_table --dist DIR --out FILE.cpp --function NAMESPACE::NAME

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/embedded_table.hpp"
#include "emit.hpp"
#include "hash_source.hpp"

namespace fs = std::filesystem;
using namespace quorvane::tools;

namespace {

struct Options {
  fs::path dist;
  fs::path out;
  std::string function;
};

[[noreturn]] void die(const std::string& message) {
  std::cerr << "interface_table: " << message << '\n';
  std::exit(1);
}

std::string compress(const std::string& body, const std::string& key) {
  std::string out(BrotliEncoderMaxCompressedSize(body.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             body.size(), reinterpret_cast<const std::uint8_t*>(body.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    die("cannot compress " + key);
  }
  out.resize(size);
  std::string check(body.size(), '\0');
  std::size_t check_size = check.size();
  if (BrotliDecoderDecompress(out.size(), reinterpret_cast<const std::uint8_t*>(out.data()),
                              &check_size, reinterpret_cast<std::uint8_t*>(check.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      check_size != body.size() || check != body) {
    die("compressed body of " + key + " does not give the file back");
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The texts of the page's inline scripts (script elements without a src attribute).
std::vector<std::string> inline_scripts(const std::string& page) {
  std::vector<std::string> out;
  const std::string folded = lower(page);
  std::size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    std::size_t i = at + 7;
    if (i < folded.size() && !std::isspace(static_cast<unsigned char>(folded[i])) &&
        folded[i] != '>' && folded[i] != '/') {
      at = i;
      continue;
    }
    bool has_src = false;
    while (i < folded.size() && folded[i] != '>') {
      if (std::isspace(static_cast<unsigned char>(folded[i])) || folded[i] == '/') {
        ++i;
        continue;
      }
      std::size_t name_start = i;
      while (i < folded.size() && !std::isspace(static_cast<unsigned char>(folded[i])) &&
             folded[i] != '=' && folded[i] != '>' && folded[i] != '/') {
        ++i;
      }
      if (folded.compare(name_start, i - name_start, "src") == 0) has_src = true;
      while (i < folded.size() && std::isspace(static_cast<unsigned char>(folded[i])))
        ++i;
      if (i < folded.size() && folded[i] == '=') {
        ++i;
        while (i < folded.size() && std::isspace(static_cast<unsigned char>(folded[i])))
          ++i;
        if (i < folded.size() && (folded[i] == '"' || folded[i] == '\'')) {
          char quote = folded[i];
          std::size_t end = folded.find(quote, i + 1);
          i = end == std::string::npos ? folded.size() : end + 1;
        } else {
          while (i < folded.size() && !std::isspace(static_cast<unsigned char>(folded[i])) &&
                 folded[i] != '>') {
            ++i;
          }
        }
      }
    }
    if (i >= folded.size()) break;
    std::size_t content = i + 1;
    std::size_t end = folded.find("</script", content);
    if (end == std::string::npos) end = folded.size();
    if (!has_src) out.push_back(page.substr(content, end - content));
    at = end;
  }
  return out;
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) die("missing value after " + arg);
    std::string value = argv[++i];
    if (arg == "--dist") {
      options.dist = value;
    } else if (arg == "--out") {
      options.out = value;
    } else if (arg == "--function") {
      options.function = value;
    } else {
      die("unknown option " + arg);
    }
  }
  if (options.dist.empty() || options.out.empty() || options.function.empty()) {
    die("usage: interface_table --dist DIR --out FILE.cpp --function NS::NAME");
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) die("libsodium cannot start");
  Options options = parse_options(argc, argv);

  // Files by key, which sorts them.
  std::map<std::string, std::string> files;
  std::error_code error;
  if (!fs::is_directory(options.dist, error)) die(options.dist.string() + " is not a directory");
  for (fs::recursive_directory_iterator it(options.dist, error), end; !error && it != end;
       it.increment(error)) {
    if (!it->is_regular_file()) continue;
    std::string key = "/" + fs::relative(it->path(), options.dist).generic_string();
    auto body = read_file(it->path());
    if (!body) die("cannot read " + it->path().string());
    files.emplace(std::move(key), std::move(*body));
  }
  if (error) die("cannot list " + options.dist.string() + ": " + error.message());
  // Every request falls back to the page, so a table without it would leave requests unanswered.
  if (!files.contains("/index.html")) die(options.dist.string() + " has no index.html");

  // The smallest power-of-two slot count and seed that put every key in a slot of its own.
  std::vector<std::string> keys;
  for (const auto& [key, body] : files)
    keys.push_back(key);
  std::size_t slot_count = 1;
  while (slot_count < 2 * keys.size())
    slot_count *= 2;
  std::uint64_t seed = 0;
  std::vector<std::int32_t> slots;
  for (;;) {
    bool placed = false;
    for (seed = 0; seed < 4096 && !placed; ++seed) {
      slots.assign(slot_count, -1);
      placed = true;
      for (std::size_t i = 0; i < keys.size() && placed; ++i) {
        auto& slot = slots[quorvane::config::embedded::key_hash(keys[i], seed) & (slot_count - 1)];
        if (slot >= 0) placed = false;
        slot = static_cast<std::int32_t>(i);
      }
    }
    if (placed) {
      --seed;
      break;
    }
    slot_count *= 2;
  }

  std::string ns;
  std::string name = options.function;
  if (auto cut = name.rfind("::"); cut != std::string::npos) {
    ns = name.substr(0, cut);
    name = name.substr(cut + 2);
  }

  std::ostringstream out;
  out << "// Generated by tools/interface_table from " << options.dist.generic_string()
      << ". Do not edit.\n"
      << "#include \"config/embedded_table.hpp\"\n\n"
      << "namespace {\n"
      << "using quorvane::config::HashSource;\n"
      << "namespace embedded = quorvane::config::embedded;\n\n";
  std::size_t index = 0;
  std::vector<std::string> pages;
  for (const auto& [key, body] : files) {
    byte_array(out, "body" + std::to_string(index++), compress(body, key));
    if (key.ends_with(".html")) pages.push_back(key);
  }
  out << "\nconst embedded::File files[] = {\n";
  index = 0;
  for (const auto& [key, body] : files) {
    out << "    {" << string_literal(key) << ", body" << index++ << ", " << body.size() << "},\n";
  }
  out << "};\n\nconst std::int32_t slots[] = {";
  for (std::size_t i = 0; i < slots.size(); ++i)
    out << (i % 16 ? " " : "\n    ") << slots[i] << ',';
  out << "\n};\n\n";
  for (std::size_t p = 0; p < pages.size(); ++p) {
    std::vector<std::string> scripts = inline_scripts(files[pages[p]]);
    if (scripts.empty()) continue;
    out << "const embedded::Source page" << p << "_sources[] = {\n";
    for (const auto& script : scripts) {
      out << "    {HashSource::Kind::script, " << string_literal(sha256_source(script)) << "},\n";
    }
    out << "};\n";
  }
  out << "\nconst embedded::Page pages[] = {\n";
  for (std::size_t p = 0; p < pages.size(); ++p) {
    bool none = inline_scripts(files[pages[p]]).empty();
    out << "    {" << string_literal(pages[p]) << ", "
        << (none ? std::string("{}") : "page" + std::to_string(p) + "_sources") << "},\n";
  }
  out << "};\n\n"
      << "const embedded::Table table{" << seed << "ULL, slots, files, pages};\n"
      << "}  // namespace\n\n";
  if (!ns.empty()) out << "namespace " << ns << " {\n";
  out << "quorvane::config::InterfaceFileTable " << name
      << "(std::vector<quorvane::config::HashSource> global_sources) {\n"
      << "  return quorvane::config::InterfaceFileTable(table, std::move(global_sources));\n"
      << "}\n";
  if (!ns.empty()) out << "}  // namespace " << ns << "\n";

  if (!write_if_changed(options.out, out.str())) die("cannot write " + options.out.string());
  return 0;
}
