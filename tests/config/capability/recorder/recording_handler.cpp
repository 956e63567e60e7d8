/*
 * Builds a throwaway desktop in a fresh temporary folder and points this process's XDG_DATA_HOME
 * and XDG_CONFIG_HOME at it. The folder holds a shell script that appends its first argument as
 * one line of a record file, a desktop entry that runs that script, and a mimeapps.list making the
 * entry the default for each given type. opened reads the record file back, and wait_for polls
 * opened until enough lines appear or the time runs out. The destructor puts both variables back
 * and deletes the folder.
 */
#include "recording_handler.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/eventually.hpp"

namespace quorvane::testing {
namespace {

// Missing parent folders are made first, and a failed stream throws, so a half-built desktop stops
// the constructor.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// had tells an unset variable from one set to an empty value, so restore_env can unset it rather
// than set it to "".
void remember_env(const char* name, std::string& old, bool& had) {
  const char* value = std::getenv(name);
  had = value != nullptr;
  if (had) old = value;
}

void restore_env(const char* name, const std::string& old, bool had) {
  if (had)
    setenv(name, old.c_str(), 1);
  else
    unsetenv(name);
}

}  // namespace

RecordingHandler::RecordingHandler(std::vector<std::string> mime_types) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorvane-opener.XXXXXX").string();
  // mkdtemp overwrites the trailing XXXXXX in tmpl's own buffer, so root_ gets the name of the
  // folder it actually created.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  record_ = root_ / "opened";

  auto program = root_ / "record";
  // The script appends, so each launch adds one line, in the order the launches write.
  write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record_.string() + "'\n");
  // owner_all makes the script executable, which the entry's Exec line needs in order to run it.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  std::string types;
  std::string defaults = "[Default Applications]\n";
  // For example, {"text/plain"} gives types "text/plain;" and the defaults line
  // "text/plain=quorvane-recorder.desktop".
  for (const auto& type : mime_types) {
    types += type + ";";
    defaults += type + "=quorvane-recorder.desktop\n";
  }
  write_file(root_ / "data/applications/quorvane-recorder.desktop",
             "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=" +
                 program.string() + " %u\nMimeType=" + types + "\n");
  write_file(root_ / "config/mimeapps.list", defaults);

  // Both values are saved before they are overwritten, so the destructor can return them as they
  // were.
  remember_env("XDG_DATA_HOME", old_data_home_, had_data_home_);
  remember_env("XDG_CONFIG_HOME", old_config_home_, had_config_home_);
  setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
}

RecordingHandler::~RecordingHandler() {
  restore_env("XDG_DATA_HOME", old_data_home_, had_data_home_);
  restore_env("XDG_CONFIG_HOME", old_config_home_, had_config_home_);
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::vector<std::string> RecordingHandler::opened() const {
  std::vector<std::string> lines;
  // Before any launch the record file does not exist, the stream fails, and the list comes back
  // empty.
  std::ifstream in(record_);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// When the limit passes, this returns whatever was read last, which may be fewer than count, so
// callers check the size.
std::vector<std::string> RecordingHandler::wait_for(std::size_t count,
                                                    std::chrono::milliseconds limit) const {
  std::vector<std::string> lines;
  testing_support::eventually(
      [&] {
        lines = opened();
        return lines.size() >= count;
      },
      limit);
  return lines;
}

}  // namespace quorvane::testing
