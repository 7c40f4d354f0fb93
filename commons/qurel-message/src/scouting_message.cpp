#include <qurel/message/scouting_message.hpp>

#include <fmt/ranges.h>

namespace qurel::message {

std::string to_string(const Scout& m) {
  return fmt::format("Scout {{ version: {}, what: {}, qid: {} }}", m.version, m.what,
                     m.qid ? m.qid->to_string() : std::string("None"));
}
std::string to_string(const HelloProto& m) {
  return fmt::format("Hello {{ version: {}, whatami: {}, qid: {}, locators: [{}] }}", m.version, m.whatami, m.qid,
                     fmt::join(m.locators, ", "));
}
std::string to_string(const ScoutingMessage& m) {
  return std::visit([](const auto& body) { return to_string(body); }, m.body);
}

}  // namespace qurel::message
