#pragma once
// The script the shell places at document start in the app's own pages, before any facility's:
// scripts/*.js joined in file-name order (the command bridge and the drag regions). Both texts
// are made when the shell is built (tools/page_script).

#include <string_view>

namespace quorvane::shell::gtk {

std::string_view page_script();
// "'sha256-<Base64 of the SHA-256 of page_script()>'": the source that lets the script run under
// a page's content-security policy.
std::string_view page_script_hash_source();

}  // namespace quorvane::shell::gtk
