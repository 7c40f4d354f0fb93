#include <qurel/link_test/temp_dir.hpp>
#include <qurel/link_test/test_runtime.hpp>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace qurel::link_test {

namespace {

// An io_context whose pending work can be destroyed while its services stay.
class ParkableContext : public asio::io_context {
 public:
  using asio::io_context::shutdown;
};

// The contexts of ended runtimes: reachable until exit, never destroyed.
void park(std::unique_ptr<asio::io_context> context) {
  static std::mutex mutex;
  static auto* parked = new std::vector<std::unique_ptr<asio::io_context>>();
  std::lock_guard lock(mutex);
  parked->push_back(std::move(context));
}

std::unique_ptr<asio::io_context> make_context() { return std::make_unique<ParkableContext>(); }

}  // namespace

TestRuntime::TestRuntime(unsigned threads) : context_(make_context()), guard_(context_->get_executor()) {
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { context_->run(); });
  }
}

TestRuntime::~TestRuntime() {
  guard_.reset();
  context_->stop();
  for (std::thread& t : threads_) {
    t.join();
  }
  static_cast<ParkableContext&>(*context_).shutdown();
  park(std::move(context_));
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qurel-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace qurel::link_test
