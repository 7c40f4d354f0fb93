#include "link_pair.hpp"

#include <qurel/runtime/runtime.hpp>

#include <stdexcept>

namespace qurel::bench {

namespace {

template <class T>
T must(QResult<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().to_string());
  return std::move(*result);
}

}  // namespace

LinkPair::~LinkPair() {
  if (manager && listened) {
    (void)runtime::block_in_place(runtime::QRuntime::App, manager->del_listener(listened->to_endpoint()));
  }
}

LinkPair open_pair(links::LinkManagerUnicast manager, links::NewLinkReceiver receiver, const std::string& listen,
                   const std::string& dial_config, bool first_byte) {
  using runtime::QRuntime;
  LinkPair pair;
  pair.manager = std::move(manager);
  const protocol::EndPoint at = must(protocol::EndPoint::from_str(listen), "listen endpoint");
  pair.listened = std::make_unique<protocol::Locator>(
      must(runtime::block_in_place(QRuntime::App, pair.manager->new_listener(at)), "new_listener"));
  std::string dial(pair.listened->as_str());
  if (!dial_config.empty()) dial += "#" + dial_config;
  const protocol::EndPoint to = must(protocol::EndPoint::from_str(dial), "dial endpoint");
  pair.writer.emplace(must(runtime::block_in_place(QRuntime::App, pair.manager->new_link(to)), "new_link"));
  std::uint8_t byte = 1;
  if (first_byte) {
    const QResult<void> sent = runtime::block_in_place(QRuntime::App, (*pair.writer)->write_all({&byte, 1}, 0));
    if (!sent) throw std::runtime_error("first byte: " + sent.error().to_string());
  }
  std::optional<links::LinkUnicast> accepted = runtime::block_in_place(QRuntime::App, receiver.recv());
  if (!accepted) throw std::runtime_error("no accepted link");
  // read, not read_exact: a datagram link has only the one.
  if (first_byte) {
    const std::size_t got =
        must(runtime::block_in_place(QRuntime::App, (*accepted)->read({&byte, 1}, 0)), "first byte back");
    if (got != 1) throw std::runtime_error("no first byte");
  }
  pair.reader.emplace(std::move(*accepted));
  return pair;
}

}  // namespace qurel::bench
