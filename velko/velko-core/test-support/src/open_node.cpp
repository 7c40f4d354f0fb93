#include "open_node.hpp"

#include <qurel/net/runtime/runtime.hpp>
#include <qurel/protocol/locator.hpp>

#include <memory>
#include <stdexcept>

namespace velko::core::test_support {

std::pair<qurel::Session, std::vector<std::string>> open_listening(qurel::config::Config config,
                                                                   const std::string& what) {
  auto locators = std::make_shared<std::vector<std::string>>();
  auto opened = qurel::open(
      std::move(config),
      [locators](const qurel::net::runtime::Runtime& runtime) -> qurel::asio::awaitable<qurel::QResult<void>> {
        auto started = co_await runtime.start();
        for (const auto& locator : runtime.get_locators()) locators->emplace_back(locator.as_str());
        co_return started;
      });
  if (!opened) throw std::runtime_error(what + ": " + opened.error().to_string());
  return {std::move(*opened), std::move(*locators)};
}

}  // namespace velko::core::test_support
