// LinkPair: the two ends of one link of a kind, as a transport gets them: a listener of the
// kind's manager, a link dialled to it, and the accepted link from the new-link channel.
// Releasing the pair deletes the listener.
#pragma once

#include <qurel/links/link_manager_unicast_trait.hpp>
#include <qurel/links/link_unicast.hpp>
#include <qurel/links/new_link_channel.hpp>

#include "stream_shapes.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qurel::bench {

struct LinkPair {
  LinkPair() = default;
  LinkPair(LinkPair&&) = default;
  LinkPair& operator=(LinkPair&&) = default;
  ~LinkPair();

  links::LinkManagerUnicast manager;
  std::unique_ptr<protocol::Locator> listened;
  std::optional<links::LinkUnicast> writer;  // the dialled end
  std::optional<links::LinkUnicast> reader;  // the accepted end
};

// Listens on `listen`, dials the listened locator with `dial_config` as its configuration part
// (after "#"; none when empty). `first_byte`: the listener hands its link over only once the
// dialled end wrote (QUIC), so one byte is written and read back before the pair is complete.
// Throws when any step fails.
LinkPair open_pair(links::LinkManagerUnicast manager, links::NewLinkReceiver receiver, const std::string& listen,
                   const std::string& dial_config = "", bool first_byte = false);

template <class Manager>
LinkPair open_pair(const std::string& listen, const std::string& dial_config = "") {
  auto [sender, receiver] = links::make_new_link_channel();
  return open_pair(std::make_shared<Manager>(std::move(sender)), std::move(receiver), listen, dial_config);
}

// run_link over a fresh pair of `Manager` per run, listening on `listen()`.
template <class Manager>
ShapedBody links_of(std::function<std::string()> listen, std::string dial_config = "") {
  return [listen = std::move(listen), dial_config = std::move(dial_config)](benchmark::State& state, Shape shape) {
    const LinkPair pair = open_pair<Manager>(listen(), dial_config);
    run_link(state, shape, *pair.writer, *pair.reader);
  };
}

}  // namespace qurel::bench
