// The built-in configuration's values as the application context carries them.

#include "config/app_config.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <sodium.h>

#include "helpers.hpp"

namespace quorvane::config {
namespace {

// Builds the AppContext once for the whole suite and shares it read-only. The heap object behind
// context_ is owned here and freed in TearDownTestSuite.
class AppContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto built = app_context(embedded_interface_files());
    ASSERT_TRUE(built.ok()) << built.error();
    // The built value is moved into a heap object, so it outlives this function without a copy.
    context_ = new AppContext(std::move(*built));
  }
  static void TearDownTestSuite() {
    delete context_;
    // Reset so that nothing later sees a dangling pointer.
    context_ = nullptr;
  }
  static const AppContext& context() { return *context_; }
  static const AppConfig& config() { return context_->config; }

 private:
  // inline lets the static member be defined in the class, with no separate definition.
  static inline AppContext* context_ = nullptr;
};

TEST_F(AppContextTest, Identity) {
  EXPECT_EQ(config().product_name, "Quorvane");
  EXPECT_EQ(config().version, "0.1.1");
  EXPECT_EQ(config().identifier, "app.quorvane.desktop");

  // The package version is held as a parsed SemVer, and its parts must match the config's "0.1.1".
  const PackageInfo& package = context().package;
  EXPECT_EQ(package.name, "Quorvane");
  EXPECT_EQ(package.version.major, 0u);
  EXPECT_EQ(package.version.minor, 1u);
  EXPECT_EQ(package.version.patch, 1u);
  EXPECT_TRUE(package.version.pre.empty());
  EXPECT_TRUE(package.version.build.empty());
  EXPECT_TRUE(package.authors.empty());
  EXPECT_EQ(package.description, "The Quorvane desktop app: the editor with an agent beside it.");
  EXPECT_EQ(package.package_name, "quorvane-desktop");
}

TEST_F(AppContextTest, TheOneWindow) {
  ASSERT_EQ(config().windows.size(), 1u);
  const WindowConfig& w = config().windows[0];
  // Comparing addresses requires find_window to return a pointer into config().windows, not a
  // copy, and nullptr for an unknown label.
  EXPECT_EQ(find_window(config(), "main"), &w);
  EXPECT_EQ(find_window(config(), "other"), nullptr);

  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_EQ(w.width, 1360);
  EXPECT_EQ(w.height, 860);
  EXPECT_EQ(w.min_width, 940);
  EXPECT_EQ(w.min_height, 620);
  EXPECT_FALSE(w.max_width.has_value());
  EXPECT_FALSE(w.max_height.has_value());
  EXPECT_EQ(w.title, "Quorvane");
  EXPECT_EQ(w.title_bar_style, TitleBarStyle::overlay);
  EXPECT_EQ(w.traffic_light_position, (LogicalPosition{16, 24}));
  EXPECT_TRUE(w.hidden_title);
  // Four channel values, the last 255.
  EXPECT_EQ(w.background_color, (Color{10, 10, 10, 255}));

  // What stays at the shell's defaults and the behaviour relies on.
  EXPECT_FALSE(w.x.has_value());
  EXPECT_FALSE(w.y.has_value());
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_FALSE(w.fullscreen || w.maximized);
  EXPECT_TRUE(w.focus && w.focusable && w.visible);
  EXPECT_TRUE(w.decorations && w.shadow);
  EXPECT_FALSE(w.transparent || w.always_on_top || w.always_on_bottom ||
               w.visible_on_all_workspaces || w.content_protected || w.skip_taskbar ||
               w.accept_first_mouse);
  EXPECT_FALSE(w.theme.has_value());
  EXPECT_FALSE(w.incognito);
  EXPECT_FALSE(w.zoom_hotkeys_enabled);
  EXPECT_FALSE(w.devtools.has_value());
  EXPECT_TRUE(w.allow_link_preview);
  EXPECT_FALSE(w.javascript_disabled);
}

TEST_F(AppContextTest, EightDirectivePolicy) {
  // The whole policy is compared at once, so no directive may be added or dropped without changing
  // this list.
  EXPECT_EQ(config().security.csp,
            (ContentSecurityPolicy{
                {"connect-src",
                 "'self' ipc: http://ipc.localhost data: blob: https: http://localhost:* "
                 "http://127.0.0.1:*"},
                {"default-src", "'self'"},
                {"font-src", "'self' data:"},
                {"img-src", "'self' data: blob: https: http://localhost:* http://127.0.0.1:*"},
                {"media-src", "'self' data: blob: https: http://localhost:* http://127.0.0.1:*"},
                {"script-src", "'self'"},
                {"style-src", "'self' 'unsafe-inline'"},
                {"worker-src", "'self' blob:"},
            }));
}

TEST_F(AppContextTest, BuildAndPackagingSettings) {
  EXPECT_EQ(config().build.frontend_dist, "./dist");
  const url::Url& dev = config().build.dev_url;
  // dev_url is held as a parsed URL; href() carries a trailing slash and port() returns the
  // explicit 1420.
  EXPECT_EQ(dev.href(), "http://localhost:1420/");
  EXPECT_EQ(dev.scheme(), "http");
  EXPECT_EQ(dev.host(), "localhost");
  EXPECT_EQ(dev.port(), 1420);

  const BundleConfig& bundle = config().bundle;
  EXPECT_EQ(bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                    "icons/128x128@2x.png", "icons/icon.icns",
                                                    "icons/icon.ico"}));
  for (const auto& icon : bundle.icons) {
    // Each listed icon must exist as a regular file under test::source_dir, so the list and the
    // repository stay in step.
    EXPECT_TRUE(std::filesystem::is_regular_file(test::source_dir / icon)) << icon;
  }
  EXPECT_EQ(bundle.macos_minimum_system_version, "10.13");
  EXPECT_EQ(bundle.dmg.window_width, 660);
  EXPECT_EQ(bundle.dmg.window_height, 400);
  EXPECT_EQ(bundle.dmg.app_position, (LogicalPosition{180, 170}));
  EXPECT_EQ(bundle.dmg.applications_folder_position, (LogicalPosition{480, 170}));
}

TEST_F(AppContextTest, UpdaterSettingsComeFromTheDeploymentSettings) {
  ASSERT_EQ(config().plugins.size(), 1u);
  const Json& updater = config().plugins.at("updater");
  ASSERT_TRUE(updater.is_object());
  ASSERT_EQ(updater.size(), 2u);
  // The origin comes from a build-time macro, so the endpoint follows whatever deployment the
  // tests are built for.
  const std::string endpoint = std::string(QUORVANE_TEST_SERVICE_ORIGIN) + "/desktop/update.json";
  EXPECT_EQ(updater.at("endpoints"), Json::array({endpoint}));
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_EQ(updater.at("pubkey"), QUORVANE_TEST_UPDATER_PUBKEY);

  // updater_settings must read the same JSON into typed fields with the same values as the raw
  // object above.
  auto settings = updater_settings(config());
  ASSERT_TRUE(settings.ok()) << settings.error();
  EXPECT_EQ(settings->endpoints, std::vector<std::string>{endpoint});
  EXPECT_EQ(settings->pubkey, QUORVANE_TEST_UPDATER_PUBKEY);

  // A minisign public-key file: an untrusted-comment line naming the key, then the key line.
  ASSERT_EQ(settings->pubkey.size(), 152u);
  // sodium_init returns 0 or 1 on success and -1 on failure, hence the check against zero.
  ASSERT_GE(sodium_init(), 0);
  // 152 bytes is ample, because base64 decoding gives at most three quarters of the input length.
  // The buffer is cut to the decoded length afterwards.
  std::string file(152, '\0');
  std::size_t length = 0;
  // With no characters to ignore, any non-base64 character in the key makes decoding fail and
  // return nonzero.
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(),
                              settings->pubkey.data(), settings->pubkey.size(), nullptr, &length,
                              nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  file.resize(length);
  EXPECT_TRUE(file.starts_with("untrusted comment: ")) << file;
  auto newline = file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  // The second line holds 56 characters plus the newline, 57 bytes in all.
  EXPECT_EQ(file.substr(newline + 1).size(), 57u) << "the key line: 56 characters and a newline";
}

TEST_F(AppContextTest, DefaultIconIsTheProductIconsPixels) {
  // 4096 bytes is 32 × 32 pixels at 4 bytes each.
  ASSERT_EQ(context().default_icon_rgba.size(), 4096u);
  // libpng's simplified API needs a zeroed png_image with version set before reading begins.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(
      &image, (test::source_dir / "icons/32x32.png").string().c_str()));
  // Asking for RGBA output gives the same layout as default_icon_rgba, and PNG_IMAGE_SIZE then
  // gives width × height × 4.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows are packed with no padding; no background colour or colormap is
  // used.
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  EXPECT_EQ(context().default_icon_rgba, pixels);
}

TEST_F(AppContextTest, TheInterfaceFileTableIsMovedIn) {
  // Looks up the same path in the context's table and in a fresh embedded table and compares the
  // two results.
  EXPECT_EQ(context().files.get("/index.html"), embedded_interface_files().get("/index.html"));
}

}  // namespace
}  // namespace quorvane::config
