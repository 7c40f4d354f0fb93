#include <qurel/log/duration.hpp>

#include <cstdint>

namespace qurel::log {

std::string duration_text(std::chrono::nanoseconds duration) {
  struct Unit {
    std::int64_t ns;
    int digits;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}};
  std::int64_t ns = duration.count();
  std::string sign;
  if (ns < 0) {
    sign = "-";
    ns = -ns;
  }
  for (const Unit& unit : kUnits) {
    if (ns < unit.ns) continue;
    std::string text = sign + std::to_string(ns / unit.ns);
    std::string fraction = fmt::format("{:0{}}", ns % unit.ns, unit.digits);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text += "." + fraction;
    return text + unit.name;
  }
  return sign + std::to_string(ns) + "ns";
}

}  // namespace qurel::log
