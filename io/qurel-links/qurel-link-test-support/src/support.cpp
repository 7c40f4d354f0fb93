#include <qurel/link_test/temp_dir.hpp>
#include <qurel/link_test/test_runtime.hpp>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qurel::link_test {

TestRuntime::TestRuntime(unsigned threads) : guard_(context_.get_executor()) {
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { context_.run(); });
  }
}

TestRuntime::~TestRuntime() {
  guard_.reset();
  context_.stop();
  for (std::thread& t : threads_) {
    t.join();
  }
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
