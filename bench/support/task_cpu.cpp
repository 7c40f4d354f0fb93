#include "task_cpu.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace qurel::bench {

std::uint64_t task_cpu_ns(pid_t pid, std::string_view comm) {
  const std::string tasks = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/task";
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    if (!comm.empty()) {
      std::string name;
      std::getline(std::ifstream(task.path() / "comm"), name);
      if (name != comm) continue;
    }
    std::uint64_t ns = 0;
    if (std::ifstream(task.path() / "schedstat") >> ns) total += ns;
  }
  return total;
}

}  // namespace qurel::bench
