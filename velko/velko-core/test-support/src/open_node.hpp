// Opening a stack session in the test doubles: the session started by its role, with the
// locators its runtime listens on learnt through the start.
#pragma once

#include <qurel/api/session.hpp>
#include <qurel/config/config.hpp>

#include <string>
#include <utility>
#include <vector>

namespace velko::core::test_support {

// The session and its locators; throws std::runtime_error naming `what` with the stack's text
// when it cannot be opened.
std::pair<qurel::Session, std::vector<std::string>> open_listening(qurel::config::Config config, const std::string& what);

}  // namespace velko::core::test_support
