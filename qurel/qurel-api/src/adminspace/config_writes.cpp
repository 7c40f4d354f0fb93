// Configuration writes through the admin space, and the running plug-ins' check of changes to
// their own section.
#include <qurel/config/config.hpp>
#include <qurel/log/log.hpp>
#include <qurel/message/push.hpp>
#include <qurel/net/runtime/internal/runtime_view.hpp>
#include <qurel/plugin/manager.hpp>
#include <qurel/plugin/running_plugin_calls.hpp>
#include <qurel/protocol/utf8.hpp>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "adminspace/adminspace.hpp"

namespace qurel::adminspace {

namespace {

// Plug-ins keep their secrets under a "private" member: a value written below one is never
// logged.
bool names_a_secret(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "private") return true;
    start = end + 1;
  }
  return false;
}

std::string_view loggable_value(std::string_view path, std::string_view value) {
  return names_a_secret(path) ? std::string_view("***") : value;
}

// Removes the plug-in value at `path` ("NAME" or "NAME/PATH" under "plugins/") from the
// locked configuration. Made on a copy, as every live change is: a refusal leaves it as it was.
QResult<void> remove_plugin_value(config::ExpandedConfig& locked, std::string_view path) {
  config::Config changed = locked.config();
  if (QResult<void> removed = changed.plugins.remove(path); !removed) return removed;
  locked = std::move(changed).expanded();
  return {};
}

}  // namespace

void AdminSpace::send_push_consume(message::Push& msg, protocol::Reliability, bool) {
  QLOG(trace, kAdminSpaceLog, "recv Push {}", debug_text(msg));
  // A copy shares the live configuration.
  net::runtime::LiveConfig live = net::runtime::live_config(context_->runtime);
  {
    auto config = live.lock();
    if (!(*config)->adminspace.permissions.write) {
      QLOG(error, kAdminSpaceLog, "Received PUT on '{}' but adminspace.permissions.write=false in configuration",
           msg.wire_expr);
      return;
    }
  }
  // A key in a declared scope stands for "<encoded_expr>", which is never a configuration key;
  // "*" in place of the id is no match either: the prefix is compared as text.
  const std::string_view key = msg.wire_expr.key_text();
  const std::string prefix = fmt::format("@/{}/{}/config/", qid_, whatami_);
  if (!key.starts_with(prefix)) return;
  const std::string path(key.substr(prefix.size()));

  if (auto* put = std::get_if<message::Put>(&msg.payload)) {
    const buffers::ContiguousBytes contiguous = put->payload.contiguous();
    const std::span<const std::uint8_t> bytes = contiguous.bytes();
    if (std::optional<std::size_t> bad = protocol::first_invalid_utf8(bytes)) {
      QLOG(error, kAdminSpaceLog, "Received non utf8 conf value on @/{}/{}/config/{} : {}", qid_, whatami_, path,
           fmt::format("invalid utf-8 sequence at byte {}", *bad));
      return;
    }
    const std::string_view value(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    QLOG(trace, kAdminSpaceLog, "Insert conf value @/{}/{}/config/{} : {}", qid_, whatami_, path,
         loggable_value(path, value));
    if (QResult<void> inserted = live.insert_json5(path, value); !inserted) {
      QLOG(error, kAdminSpaceLog, "Error inserting conf value @/{}/{}/config/{} : {} - {}", qid_, whatami_, path,
           loggable_value(path, value), inserted.error());
    }
    return;
  }

  QLOG(trace, kAdminSpaceLog, "Deleting conf value /@/{}/{}/config/{}", qid_, whatami_, path);
  QResult<void> removed;
  {
    auto config = live.lock();
    std::string_view rest = path;
    if (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.starts_with("plugins/")) {
      removed = remove_plugin_value(*config, rest.substr(std::string_view("plugins/").size()));
    } else {
      removed = std::unexpected(QERR("Removal of values from Config is only supported for keys starting with `plugins/`"));
    }
  }
  if (!removed) {
    QLOG(error, kAdminSpaceLog, "Error deleting conf value {} : {}", msg.wire_expr, removed.error());
    return;
  }
  // Subscribers learn the path as it was written, leading "/" included.
  live.notify(path);
}

QResult<std::optional<nlohmann::json>> AdminSpace::check_config(std::string_view name, std::string_view path,
                                                                const nlohmann::json& current,
                                                                const nlohmann::json& proposed) {
  // The configuration is locked by the caller: its lock, then the plug-in manager's.
  return net::runtime::with_plugins(
      context_->runtime, [&](plugin::PluginsManager& manager) -> QResult<std::optional<nlohmann::json>> {
        for (plugin::PluginRecord& record : manager.plugins()) {
          if (record.id() != name) continue;
          if (record.loaded() != nullptr) {
            if (plugin::StartedPlugin* started = record.started()) {
              return plugin::validate_config(started->instance(), path, current, proposed);
            }
          }
          break;
        }
        QLOG(warn, kAdminSpaceLog, "Plugin `{}` is not started", name);
        return std::optional<nlohmann::json>{};
      });
}

}  // namespace qurel::adminspace
