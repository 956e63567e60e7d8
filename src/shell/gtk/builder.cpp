/*
 * Builds the application around one shared GtkApp: registrations go straight into that app or into
 * the builder's lists, and build applies the configuration, opens the display, then runs each
 * facility's set-up in registration order before handing the app to Application.
 */
#include "shell/gtk/builder.hpp"

#include "shell/gtk/gtk_app.hpp"

namespace quorvane::shell::gtk {

App& FacilityContext::app() {
  return app_;
}
const ShellConfig& FacilityContext::config() const {
  return app_.config();
}
void FacilityContext::add_page_script(std::string source) {
  app_.add_page_script(std::move(source));
}

void Application::run() {
  app_->run();
}
AppHandle Application::handle() const {
  return app_;
}

Builder::Builder() : app_(std::make_shared<GtkApp>()) {}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

StateRegistry& Builder::states() {
  return app_->states();
}

Builder& Builder::facility(std::shared_ptr<Facility> facility) {
  facilities_.push_back(std::move(facility));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  app_->set_setup_hook(std::move(hook));
  return *this;
}

Builder& Builder::command_handler(CommandHandler handler) {
  app_->set_command_handler(std::move(handler));
  return *this;
}

Result<Application> Builder::build(ShellConfig config) && {
  // A refusal that manage recorded fails the build before the display is opened; only the first
  // one is reported.
  if (!refusals_.empty()) return fail(refusals_.front());
  app_->set_config(std::move(config));
  if (auto opened = app_->init_display(); !opened) return std::move(opened).take_error();
  FacilityContext context(*app_);
  for (const auto& facility : facilities_)
    if (auto done = facility->set_up(context); !done) return std::move(done).take_error();
  return Application(std::move(app_));
}

}  // namespace quorvane::shell::gtk
