/*
 * Starts the host. The shell builder gets its facilities, managed states and command dispatcher,
 * and the configuration is built on a dedicated thread while the main thread waits. The result is
 * then turned into shell settings and the application. Every start-up failure prints to stderr and
 * ends the process with status 101, and run_app never returns.
 */
#include "host/run_app.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "agent/runs.hpp"
#include "base/system_error.hpp"
#include "host/dispatcher.hpp"
#include "host/host_end.hpp"
#include "host/shell_settings.hpp"
#include "oauth/sign_in.hpp"
#include "shell/gtk/browser_opener.hpp"
#include "shell/gtk/updater_facility.hpp"
#include "update_loop/update_loop.hpp"

namespace quorvane::host {
namespace {

// Flushes stdio first, because _Exit skips the flushing and destructors that exit would run.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  // The managed states and the runtime's threads live until the process ends; nothing is torn
  // down on the way out.
  std::_Exit(status);
}

[[noreturn]] void could_not_open(const std::string& error) {
  std::fprintf(stderr, "Quorvane could not open its window: %s\n", error.c_str());
  end_process(101);
}

struct ConfigurationWork {
  config::InterfaceFileTable files;
  detail::ConfigBuilder builder;
  std::optional<config::AppContext> context;
};

// Runs on the configuration thread. A failing builder leaves work->context empty, and the caller
// turns that into status 101.
void* build_app_context(void* data) {
  auto* work = static_cast<ConfigurationWork*>(data);
  auto context = work->builder(std::move(work->files));
  if (!context) {
    std::fprintf(stderr, "the configuration builder failed: %s\n", context.error().c_str());
    return nullptr;
  }
  work->context.emplace(std::move(*context));
  return nullptr;
}

}  // namespace

namespace detail {

shell::gtk::Builder program_builder() {
  shell::gtk::Builder builder;
  builder.facility(std::make_shared<shell::gtk::BrowserOpener>());
  builder.facility(std::make_shared<shell::gtk::UpdaterFacility>());
  builder.setup(update_loop::start_update_check);
  builder.manage<agent::Runs>();
  builder.manage<oauth::SignIn>();
  builder.command_handler(dispatch_command);
  return builder;
}

config::AppContext configure_on_thread(config::InterfaceFileTable files, ConfigBuilder builder,
                                       std::size_t stack_size) {
  // The thread gets a pointer to this local; the join below keeps the local alive until the thread
  // ends.
  ConfigurationWork work{std::move(files), builder, std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int error = pthread_attr_setstacksize(&attributes, stack_size);
  pthread_t thread{};
  // The thread is created only when the stack size was accepted, and either failure ends the
  // process.
  if (error == 0) error = pthread_create(&thread, &attributes, build_app_context, &work);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                 system_error_text(error).c_str());
    end_process(101);
  }
  pthread_setname_np(thread, "configuration");
  pthread_join(thread, nullptr);
  if (!work.context) {
    std::fprintf(stderr, "the generated configuration failed during its creation\n");
    end_process(101);
  }
  return std::move(*work.context);
}

}  // namespace detail

void run_app() {
  shell::gtk::Builder builder = detail::program_builder();
  config::AppContext context = detail::configure_on_thread(interface_files(), config::app_context);

  auto settings = shell_settings(std::move(context));
  if (!settings) could_not_open(settings.error());
  auto app = std::move(builder).build(std::move(*settings));
  if (!app) could_not_open(app.error());
  // Installed after the application is built and just before the loop, so agent groups are killed
  // both on the signal path and at the normal end below.
  end_agents_on_signals();
  app->run();
  // The loop ends once the last window has closed: the program's normal end.
  end_agents();
  end_process(EXIT_SUCCESS);
}

}  // namespace quorvane::host
