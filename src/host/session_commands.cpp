/*
 * Host commands that read and write the session store, answering through the call's reply.
 */
#include "host/session_commands.hpp"

#include "base/args.hpp"
#include "host/session_store.hpp"

namespace quorvane::host {

void store_read_command(shell::CommandCall& call) {
  auto stored = store_read(*call.app);
  if (!stored) return call.reply.fail(stored.error());
  // Stored text is answered as a JSON string, and its absence as JSON null.
  call.reply.succeed(*stored ? json_string(**stored) : "null");
}

void store_write_command(shell::CommandCall& call) {
  auto value = ArgReader(call.name, call.body).optional_text_view("value");
  if (!value) return call.reply.fail(value.error());
  call.reply.answer(store_write(*call.app, *value));
}

}  // namespace quorvane::host
