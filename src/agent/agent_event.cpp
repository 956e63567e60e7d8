#include "agent/agent_event.hpp"

namespace quorvane::agent {
namespace {

// A JSON string of valid UTF-8: the quotation mark, the backslash and control characters are
// escaped, everything else is copied as it is.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

}  // namespace

std::string line_event_json(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 28);
  out += R"({"type":"line","text":)";
  append_json_string(out, text);
  out += '}';
  return out;
}

std::string agent_event_json(const AgentEvent& event) {
  if (const auto* line = std::get_if<LineEvent>(&event)) return line_event_json(line->text);
  const auto& exit = std::get<ExitEvent>(event);
  std::string out = R"({"type":"exit","code":)";
  out += exit.code ? std::to_string(*exit.code) : "null";
  out += R"(,"errors":)";
  append_json_string(out, exit.errors);
  out += '}';
  return out;
}

Result<void> send_agent_event(shell::Channel& channel, const AgentEvent& event) {
  return channel.send(agent_event_json(event));
}

}  // namespace quorvane::agent
