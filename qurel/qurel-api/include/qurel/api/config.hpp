// The application's configuration as the session API takes it: the stack's configuration tree
// itself (read and checked by Config::from_json5 of qurel/config/config.hpp), re-exported under
// the session API's name, never wrapped. Only declared here: the tree's header brings the JSON
// library, which the session's widely included headers stay free of.
#pragma once

namespace qurel::config {
struct Config;
}  // namespace qurel::config

namespace qurel::api::config {

using Config = ::qurel::config::Config;

}  // namespace qurel::api::config
