#pragma once
// A private desktop whose default program for chosen schemes and file types is a small recorder:
// each address it is started with becomes one line of a file, so a test can see what was opened.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvane::testing {

class RecordingHandler {
 public:
  // Points XDG_DATA_HOME and XDG_CONFIG_HOME of this process (and of the programs it starts) at a
  // fresh folder. Must come before the first use of GIO's application database in the process.
  explicit RecordingHandler(std::vector<std::string> mime_types = {
                                "x-scheme-handler/http", "x-scheme-handler/https",
                                "x-scheme-handler/mailto", "x-scheme-handler/tel",
                                "x-scheme-handler/file", "text/plain"});
  ~RecordingHandler();
  RecordingHandler(const RecordingHandler&) = delete;
  RecordingHandler& operator=(const RecordingHandler&) = delete;

  // Every address recorded so far, in order.
  std::vector<std::string> opened() const;
  // Waits at most `limit` until at least `count` addresses were recorded; returns what was.
  std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds limit) const;
  // A folder inside the private desktop, for files a test wants to offer.
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path record_;
  std::string old_data_home_, old_config_home_;
  bool had_data_home_ = false, had_config_home_ = false;
};

}  // namespace quorvane::testing
