/*
 * Turns the JSON record from the update endpoint into a Release for one platform. read_release
 * parses the body and requires a text `version` that parses as a semantic version. It reads the
 * optional `notes` and `pub_date` through optional_text, whose type errors RETURN_IF_FAILED passes
 * on. It then takes `url` and `signature` together from a single object: the platform's entry when
 * there is one, else the top level.
 */
#include "shell/updater/release.hpp"

#include "base/json.hpp"

namespace quorvane::shell::updater {
namespace {

// A member that must be a text when present; null counts as absent.
Result<std::optional<std::string>> optional_text(const Json& object, const char* key) {
  auto it = object.find(key);
  // A present but non-text value, such as a number, fails instead of being skipped.
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(std::string("the update record's `") + key + "` is not a text");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

// Decided at compile time by pasting the OS literal onto the architecture; an x86_64 Linux build
// returns "linux-x86_64", and unknown systems count as "linux".
std::string_view this_platform() {
#if defined(__APPLE__)
#define QUORVANE_OS "darwin"
#elif defined(_WIN32)
#define QUORVANE_OS "windows"
#else
#define QUORVANE_OS "linux"
#endif
#if defined(__x86_64__) || defined(_M_X64)
  return QUORVANE_OS "-x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return QUORVANE_OS "-aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return QUORVANE_OS "-i686";
#else
  return QUORVANE_OS "-unknown";
#endif
#undef QUORVANE_OS
}

Result<Release> read_release(std::string_view body, std::string_view platform) {
  Json record;
  try {
    record = Json::parse(body);
  } catch (const Json::exception& error) {
    // A body that is not JSON at all fails here with the parser's message.
    return fail(std::string("the update record cannot be read: ") + error.what());
  }
  if (!record.is_object()) return fail("the update record is not a JSON object");

  Release release;
  auto version = optional_text(record, "version");
  RETURN_IF_FAILED(version);
  // A missing or null version fails; a version of another type has already failed in
  // optional_text.
  if (!*version) return fail("the update record has no `version`");
  auto parsed = parse_semver(**version);
  if (!parsed)
    return fail("the update record's version `" + **version + "` is not a semantic version");
  release.version = std::move(*parsed);

  auto notes = optional_text(record, "notes");
  RETURN_IF_FAILED(notes);
  release.notes = std::move(*notes);
  auto pub_date = optional_text(record, "pub_date");
  RETURN_IF_FAILED(pub_date);
  release.pub_date = std::move(*pub_date);

  const Json* source = &record;
  // With `platforms` present but no entry for this platform, `source` stays the top level; a
  // `platforms` that is not an object fails even then.
  if (auto platforms = record.find("platforms"); platforms != record.end()) {
    if (!platforms->is_object()) return fail("the update record's `platforms` is not an object");
    if (auto entry = platforms->find(std::string(platform)); entry != platforms->end()) {
      if (!entry->is_object()) {
        return fail("the update record's entry for " + std::string(platform) + " is not an object");
      }
      source = &*entry;
    }
  }
  auto url = optional_text(*source, "url");
  RETURN_IF_FAILED(url);
  auto signature = optional_text(*source, "signature");
  RETURN_IF_FAILED(signature);
  // Both come from the same object, so a top-level signature is never paired with a platform
  // entry's url.
  if (!*url || !*signature) {
    return fail("the update record has no `url` and `signature` for " + std::string(platform));
  }
  release.url = std::move(**url);
  release.signature = std::move(**signature);
  return release;
}

bool is_update(const SemVer& release, const SemVer& running) {
  // A release equal to the running version is no update.
  return compare(release, running) > 0;
}

}  // namespace quorvane::shell::updater
