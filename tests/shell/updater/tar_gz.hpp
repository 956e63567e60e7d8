#pragma once
// Builds .tar.gz archives in memory for the updater's tests, stand-in programs, and the targets
// they are installed over.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "shell/updater/install.hpp"

namespace quorvane::testing {

struct TarEntry {
  TarEntry(std::string name, std::string data = {}, mode_t type = AE_IFREG, mode_t perm = 0755,
           std::string link = {})
      : name(std::move(name)),
        data(std::move(data)),
        type(type),
        perm(perm),
        link(std::move(link)) {}
  std::string name;
  std::string data;
  mode_t type;
  mode_t perm;
  std::string link;  // target of a symbolic or hard link
};

inline std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  auto append = [](archive*, void* user, const void* data, size_t size) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
  };
  if (archive_write_open(a, &out, nullptr, append, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error("archive_write_open");
  }
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    if (!e.link.empty() && e.type == AE_IFREG) archive_entry_set_hardlink(entry, e.link.c_str());
    archive_entry_set_size(
        entry, e.type == AE_IFREG && e.link.empty() ? static_cast<la_int64_t>(e.data.size()) : 0);
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && e.link.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A stand-in for the program: a script that prints its version.
inline std::string program_printing(const std::string& version) {
  return "#!/bin/sh\necho " + version + "\n";
}

// The file now at `path` as the program to replace, as though it were the one running.
inline shell::updater::InstallTarget install_target_at(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("no file at " + path.string());
  return {path, info.st_dev, info.st_ino};
}

}  // namespace quorvane::testing
