// Time to establish a transport between two managers on TCP loopback (link, four handshake
// messages, both transports created and in their tables): plain, with user/password, with
// public keys (2048-bit) and with multilink (2048-bit identities), each against a bare TCP
// connection accepted by a TCP link manager in the same run. Each iteration closes what it
// made outside the timing.
#include <qurel/config/config.hpp>
#include <qurel/crypto/private_key.hpp>
#include <qurel/links/link_registry.hpp>
#include <qurel/links/new_link_channel.hpp>
#include <qurel/message/transport_message.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/auth/auth.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/auth/pubkey.hpp>
#include <qurel/transport/transport_event_handler.hpp>
#include <qurel/transport/transport_manager.hpp>
#include <qurel/transport/transport_peer_event_handler.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/ratio.hpp"

namespace {

using namespace qurel;
using transport::TransportManager;

template <class T>
T on_net(asio::awaitable<T> task) {
  return runtime::block_in_place(runtime::QRuntime::Net, std::move(task));
}

template <class T>
T value_or_throw(QResult<T> result) {
  if (!result) throw std::runtime_error(result.error().message());
  return std::move(*result);
}

// Tells the manager a new transport is welcome; it hands out a handler that drops everything.
class Welcome final : public transport::TransportEventHandler {
 public:
  class Peer final : public transport::TransportPeerEventHandler {
   public:
    QResult<void> handle_message(message::NetworkMessage) override { return {}; }
    void new_link(const links::Link&) override {}
    void del_link(const links::Link&) override {}
    void closed() override {}
  };
  QResult<std::shared_ptr<transport::TransportPeerEventHandler>> new_unicast(const transport::TransportPeer&,
                                                                            const transport::TransportUnicast&) override {
    return std::make_shared<Peer>();
  }
  QResult<std::shared_ptr<transport::TransportMulticastEventHandler>> new_multicast(
      const transport::TransportMulticast&) override {
    return std::unexpected(QError("no multicast here"));
  }
};

TransportManager manager(const std::function<void(config::Config&)>& change,
                         std::optional<transport::establishment::ext::auth::Auth> auth = std::nullopt) {
  config::Config c;
  c.transport.shared_memory.enabled = false;
  if (change) change(c);
  const config::Config raw = c;
  const config::ExpandedConfig expanded = std::move(c).expanded();
  transport::TransportManagerBuilder builder =
      value_or_throw(on_net(transport::TransportManagerBuilder::from_config(expanded)));
  if (auth) {
    transport::TransportManagerBuilderUnicast unicast =
        value_or_throw(on_net(transport::TransportManagerBuilderUnicast::from_config(raw)));
    builder = std::move(builder).unicast(std::move(unicast).authenticator(std::move(*auth)));
  }
  return value_or_throw(std::move(builder).build(std::make_shared<Welcome>()));
}

void wait_until(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

struct Pair {
  TransportManager acceptor;
  TransportManager opener;
};

void establish(benchmark::State& state, const std::function<Pair()>& make) {
  Pair pair = make();
  const protocol::EndPoint endpoint =
      value_or_throw(on_net(pair.acceptor.add_listener(protocol::EndPoint::from_str("tcp/127.0.0.1:0").value())))
          .to_endpoint();
  for (auto _ : state) {
    transport::TransportUnicast opened = value_or_throw(on_net(pair.opener.open_transport_unicast(endpoint)));
    wait_until([&] { return pair.acceptor.get_transports_unicast_blocking().size() == 1; });
    state.PauseTiming();
    (void)on_net(opened.close(message::close_reason::kGeneric));
    wait_until([&] { return pair.acceptor.get_transports_unicast_blocking().empty(); });
    state.ResumeTiming();
  }
  on_net(pair.opener.close());
  on_net(pair.acceptor.close());
}

void bare_tcp(benchmark::State& state) {
  auto [sender, receiver] = links::make_new_link_channel();
  const protocol::EndPoint any = protocol::EndPoint::from_str("tcp/127.0.0.1:0").value();
  links::LinkManagerUnicast manager = value_or_throw(links::LinkManagerBuilderUnicast::make(sender, any));
  const protocol::EndPoint endpoint = value_or_throw(on_net(manager->new_listener(any))).to_endpoint();
  for (auto _ : state) {
    links::LinkUnicast opened = value_or_throw(on_net(manager->new_link(endpoint)));
    std::optional<links::LinkUnicast> accepted = on_net(receiver.recv());
    state.PauseTiming();
    (void)on_net(opened->close());
    if (accepted) (void)on_net((*accepted)->close());
    state.ResumeTiming();
  }
  (void)on_net(manager->del_listener(endpoint));
}

transport::establishment::ext::auth::Auth pubkey_auth(const crypto::QPrivateKey& own, const crypto::QPrivateKey& peer) {
  transport::establishment::ext::auth::AuthPubKey store(own);
  store.add_known_key(peer.public_key());
  return transport::establishment::ext::auth::Auth(std::move(store), std::nullopt);
}

// A user/password dictionary file, removed at exit.
struct DictionaryFile {
  DictionaryFile() : path(std::filesystem::temp_directory_path() / ("qurel-establish-bench-" + std::to_string(::getpid()))) {
    std::ofstream(path) << "robot:correct horse\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  ~DictionaryFile() { std::filesystem::remove(path); }
  std::filesystem::path path;
};

std::string dictionary_file() {
  static const DictionaryFile file;
  return file.path.string();
}

const bool registered = [] {
  using bench::add;
  add("establish/bare_tcp", bare_tcp)->Unit(benchmark::kMillisecond);
  add("establish/plain", [](benchmark::State& s) {
    establish(s, [] { return Pair{manager({}), manager({})}; });
  })->Unit(benchmark::kMillisecond);
  add("establish/usrpwd", [](benchmark::State& s) {
    establish(s, [] {
      return Pair{manager([](config::Config& c) { c.transport.auth.usrpwd.dictionary_file = dictionary_file(); }),
                  manager([](config::Config& c) {
                    c.transport.auth.usrpwd.user = "robot";
                    c.transport.auth.usrpwd.password = config::SecretString("correct horse");
                  })};
    });
  })->Unit(benchmark::kMillisecond);
  add("establish/pubkey", [](benchmark::State& s) {
    establish(s, [] {
      const crypto::QPrivateKey a = value_or_throw(crypto::QPrivateKey::generate(2048));
      const crypto::QPrivateKey b = value_or_throw(crypto::QPrivateKey::generate(2048));
      return Pair{manager({}, pubkey_auth(a, b)), manager({}, pubkey_auth(b, a))};
    });
  })->Unit(benchmark::kMillisecond);
  add("establish/multilink", [](benchmark::State& s) {
    establish(s, [] {
      const auto two = [](config::Config& c) { c.transport.unicast.max_links = 2; };
      return Pair{manager(two), manager(two)};
    });
  })->Unit(benchmark::kMillisecond);
  for (const char* row : {"plain", "usrpwd", "pubkey", "multilink"}) {
    bench::compare(std::string("Transport establishment, ") + row + " / bare TCP connection",
                   std::string("establish/") + row, "establish/bare_tcp", bench::Compare::Cost);
  }
  return true;
}();

}  // namespace
