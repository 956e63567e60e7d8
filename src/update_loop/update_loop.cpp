#include "update_loop/update_loop.hpp"

#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/standard_error.hpp"
#include "shell/updater/updater.hpp"

namespace quorvane::update_loop {
namespace {

using shell::updater::Update;
using shell::updater::Updater;

}  // namespace

Task<Result<AttemptOutcome>> update_attempt(shell::App& app) {
  const auto* state = app.states().try_get<shell::updater::UpdaterState>();
  if (!state) co_return fail("the updater facility is not registered");
  auto built = Updater::build(*state, app.version());
  CO_RETURN_IF_FAILED(built);
  const Updater& updater = *built;

  // The updater's work blocks on the network and the disk, so it runs on the blocking pool.
  auto check = [&updater] { return updater.check(); };
  auto found = co_await runtime::run_blocking(std::move(check));
  CO_RETURN_IF_FAILED(found);
  if (!*found) co_return AttemptOutcome::nothing_new;

  const Update& update = **found;
  auto install = [&updater, &update] { return updater.download_and_install(update); };
  auto installed = co_await runtime::run_blocking(std::move(install));
  CO_RETURN_IF_FAILED(installed);
  co_return AttemptOutcome::installed;
}

Task<void> update_loop(shell::AppHandle app, LoopSettings settings) {
  if (!settings.write_line) settings.write_line = write_to_stderr;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // An exception inside an attempt is its failure, with the exception's text.
    auto outcome = co_await runtime::exception_as_error(update_attempt(*app));
    if (outcome && *outcome == AttemptOutcome::installed) co_return;
    if (!outcome) {
      std::string error = outcome.error();
      // The report is one line, whatever the error's text holds.
      for (char& c : error) {
        if (c == '\n' || c == '\r') c = ' ';
      }
      settings.write_line("Quorvane could not update itself: " + error + "\n");
    }
    pause.expires_after(settings.pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

Result<void> start_update_check(const shell::AppHandle& app) {
  shell::AppHandle handle = app;
  runtime::spawn_detached(update_loop(std::move(handle)));
  return {};
}

}  // namespace quorvane::update_loop
