#include <velko/config/robot_name.hpp>

#include <random>
#include <string_view>

namespace velko::config {

std::string generate_robot_name() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name = "robot-";
  for (int i = 0; i < 5; ++i) {
    char c = kAlphabet[pick(generator)];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    name.push_back(c);
  }
  return name;
}

}  // namespace velko::config
