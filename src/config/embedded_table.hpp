#pragma once
// The layout of the interface-file table as the build-time generator writes it into the program.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "config/interface_files.hpp"

namespace quorvane::config::embedded {

struct File {
  std::string_view key;                   // "/" + path relative to the interface files directory
  std::span<const unsigned char> stored;  // Brotli-compressed body
  std::size_t size;                       // the body's size before compression
};

struct Source {
  HashSource::Kind kind;
  std::string_view text;
};

struct Page {
  std::string_view key;
  std::span<const Source> sources;
};

// Keys are placed by a hash with a seed chosen when the table is made so that no two keys share
// a slot: a lookup is one hash and one comparison.
struct Table {
  std::uint64_t seed;
  std::span<const std::int32_t> slots;  // a power of two in size; -1 where no key lands
  std::span<const File> files;          // in key order
  std::span<const Page> pages;
};

// FNV-1a over the key, started from the seed, then mixed so that the low bits spread well.
constexpr std::uint64_t key_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace quorvane::config::embedded
