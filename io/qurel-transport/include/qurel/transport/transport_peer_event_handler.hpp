// TransportPeerEventHandler: what a transport (or one peer of a multicast group) tells the
// layer above: each received network message, links that join or leave, and its end.
// Implemented by the runtime's session objects and the routing demultiplexer.
// Calls come from the transport's receive tasks (handle_message, on the thread that read the
// link, with the channel's lock held: messages of one channel arrive one at a time, in
// order) and from its link-removal and close paths (del_link, closed), on any thread.
// Every call must return promptly: the link is not read meanwhile (an accepted UDP link holds
// up its listener's other peers while it waits). A handler must never close or delete its own
// transport inline: it spawns that, as the transport itself does.
// Lock order: the receiving channel's lock first, then whatever handle_message takes (the
// lock checker cannot see across this interface). So a thread that holds a lock which
// handle_message also takes must not wait for the transport's reading to end (a close or
// delete of this transport waits for it): the reader may be waiting for that very lock.
#pragma once

#include <qurel/links/link.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/result/result.hpp>

namespace qurel::transport {

class TransportPeerEventHandler {
 public:
  virtual ~TransportPeerEventHandler() = default;

  // One received network message. An error ends the reading of the batch it came in.
  virtual QResult<void> handle_message(message::NetworkMessage msg) = 0;
  // A further link joined, or the first link of a new transport is announced.
  virtual void new_link(const links::Link& link) = 0;
  virtual void del_link(const links::Link& link) = 0;
  // The transport is closed; no message follows. Called at most once.
  virtual void closed() = 0;
};

}  // namespace qurel::transport
