#pragma once
// What the GTK shell builds an application from: the windows to create, the app's own content,
// the identity, the updater's settings and the call policy. The host fills it from the built-in
// configuration; tests fill it by hand with a page of their own.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app.hpp"
#include "shell/command.hpp"
#include "shell/updater/settings.hpp"

namespace quorvane::shell::gtk {

struct WindowSettings {
  std::string label = "main";
  // A path inside the app's own content, or an absolute address.
  std::string url = "index.html";
  bool create = true;
  int width = 800;
  int height = 600;
  std::optional<int> min_width, min_height, max_width, max_height;
  std::string title;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  bool maximized = false;
  bool fullscreen = false;
  bool decorations = true;
  bool devtools = false;
  std::optional<std::array<std::uint8_t, 4>> background_rgba;
};

// One answer for a request of the app's own content.
struct ServedContent {
  int status = 200;
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct ShellConfig {
  std::string product_name;
  std::string identifier;  // names the app data directory
  std::string version;
  // The updater facility's section, handed to it when the application is built.
  updater::Settings updater;
  std::vector<WindowSettings> windows;
  // The windows' icon: square, RGBA pixels row by row; none when empty.
  std::vector<std::uint8_t> icon_rgba;
  int icon_size = 0;
  // Answers a request for quorvane://localhost/<path>; `path` is the request's path as sent
  // (percent escapes kept). Called on the main thread.
  std::function<ServedContent(std::string_view path)> serve;
  // Decides every call from a page. Without one, the host's commands are open to the app's own
  // content and no shell command to anybody.
  CallPolicy call_policy;
  // The addresses "plugin:opener|open_url" may open; without it the shell has no such command.
  OpenerScope opener_scope;
  // Messages that reach a channel within one turn of the main loop go to the page together.
  bool batch_channel_messages = true;
};

}  // namespace quorvane::shell::gtk
