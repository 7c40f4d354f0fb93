#include <velko/core/test_support/probe_target.hpp>
#include <velko/core/test_support/relay_ca.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velko::core::test_support {

namespace asio = boost::asio;
using asio::ip::tcp;

struct ConnectionGauge::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> most{0};
  std::atomic<std::size_t> accepted{0};

  // Both on the gauge's thread.
  void opened() {
    ++accepted;
    const std::size_t now = ++open;
    if (now > most) most = now;
  }
  void closed() { --open; }
};

std::shared_ptr<ConnectionGauge> ConnectionGauge::create() {
  return std::shared_ptr<ConnectionGauge>(new ConnectionGauge());
}

ConnectionGauge::ConnectionGauge() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

ConnectionGauge::~ConnectionGauge() {
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.join();
}

std::size_t ConnectionGauge::open_now() const { return impl_->open; }
std::size_t ConnectionGauge::most_open() const { return impl_->most; }
std::size_t ConnectionGauge::accepted() const { return impl_->accepted; }

struct ProbeTarget::State {
  State(ConnectionGauge::Impl& gauge, ProbeTargetOptions options)
      : gauge(gauge), options(std::move(options)), context(asio::ssl::context::tls_server), acceptor(gauge.io) {}

  ConnectionGauge::Impl& gauge;  // outlives every coroutine of this target (the destructor waits)
  const ProbeTargetOptions options;
  asio::ssl::context context;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;  // constant once listening
  std::atomic<std::size_t> handshakes{0};
  // Touched on the gauge's thread only.
  std::list<tcp::socket*> sockets;
  bool stopping = false;
  // The coroutines still running.
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;

  void started() {
    std::lock_guard lock(mutex);
    ++running;
  }
  void ended() {
    std::lock_guard lock(mutex);
    if (--running == 0) idle.notify_all();
  }
};

namespace {

using TargetState = ProbeTarget::State;

// Reads and drops until the peer goes.
asio::awaitable<void> drain(tcp::socket& socket) {
  char buffer[512];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> serve(std::shared_ptr<TargetState> state, tcp::socket socket) {
  state->gauge.opened();
  const auto entry = state->sockets.insert(state->sockets.end(), &socket);
  struct Closed {
    TargetState& state;
    std::list<tcp::socket*>::iterator entry;
    ~Closed() {
      state.sockets.erase(entry);
      state.gauge.closed();
    }
  } closed{*state, entry};
  if (state->options.mode == ProbeMode::black_hole) {
    co_await drain(socket);
    co_return;
  }
  if (state->options.mode == ProbeMode::delayed) {
    asio::steady_timer timer(state->gauge.io, state->options.delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (state->stopping) co_return;
  }
  asio::ssl::stream<tcp::socket&> stream(socket, state->context);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (!ec) ++state->handshakes;
  co_await drain(socket);
}

asio::awaitable<void> accept_loop(std::shared_ptr<TargetState> state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (state->stopping) co_return;
    if (ec) continue;
    state->started();
    asio::co_spawn(state->gauge.io, serve(state, std::move(socket)), [state](std::exception_ptr) { state->ended(); });
  }
}

void use_certificate(asio::ssl::context& context, const qurel::test_pki::IssuedCert& cert) {
  context.use_certificate_chain(asio::buffer(cert.chain_pem));
  context.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
}

}  // namespace

ProbeTarget::ProbeTarget(ProbeTargetOptions options) {
  // The target owns its hold on the gauge: a coroutine's state must never be the last one,
  // or the gauge's thread would join itself.
  gauge_ = options.gauge ? std::move(options.gauge) : ConnectionGauge::create();
  options.gauge.reset();
  state_ = std::make_shared<State>(gauge_->impl(), std::move(options));
  State& state = *state_;
  if (state.options.mode == ProbeMode::untrusted) {
    use_certificate(state.context, qurel::test_pki::TestCa::root("Untrusted Probe CA").server());
  } else {
    use_certificate(state.context, relay_ca().server());
  }
  SSL_CTX_set_num_tickets(state.context.native_handle(), 0);
  const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  state.acceptor.open(local.protocol());
  state.acceptor.bind(local);
  state.acceptor.listen();
  state.port = state.acceptor.local_endpoint().port();
  state.started();
  asio::co_spawn(state.gauge.io, accept_loop(state_), [state = state_](std::exception_ptr) { state->ended(); });
}

ProbeTarget::~ProbeTarget() {
  asio::post(state_->gauge.io, [state = state_] {
    state->stopping = true;
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    for (tcp::socket* socket : state->sockets) socket->close(ignored);
  });
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [&] { return state_->running == 0; });
}

std::uint16_t ProbeTarget::port() const { return state_->port; }
std::string ProbeTarget::addr() const { return "127.0.0.1:" + std::to_string(port()); }
std::size_t ProbeTarget::handshakes() const { return state_->handshakes; }
const ConnectionGauge& ProbeTarget::gauge() const { return *gauge_; }

}  // namespace velko::core::test_support
