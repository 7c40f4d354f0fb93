#include "ws_link_state.hpp"

#include <qurel/links/interface_names.hpp>
#include <qurel/links/stream_transfer.hpp>
#include <qurel/links/ws/link_unicast_ws.hpp>
#include <qurel/links/ws/ws_addr.hpp>
#include <qurel/asio/run_on.hpp>
#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/task/task_controller.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>

#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qurel::links {

namespace {

namespace websocket = boost::beast::websocket;
using detail::WsLinkState;

// A frame header at its longest: 2 bytes, an 8-byte length and a 4-byte mask.
constexpr std::size_t kLargestFrameHeader = 14;
// The most payload a client masks before sending it: a batch of the MTU and a 64 KiB write
// go out whole.
constexpr std::size_t kLargestMaskedPiece = 128 * 1024;

Locator ws_locator(const SocketAddr& addr) {
  QResult<Locator> locator = Locator::create(WS_LOCATOR_PREFIX, to_string(addr), "");
  QUREL_ASSERT(locator.has_value(), "a socket address always makes a ws locator");
  return std::move(*locator);
}

// The background closes of released and closed links: tracked, never awaited by anyone.
task::TaskController& close_tasks() {
  // Never destroyed: a release may come during the process's own teardown.
  static auto* controller = new task::TaskController();
  return *controller;
}

QError receive_error(const WsLinkState& state, const boost::system::error_code& ec) {
  if (ec == websocket::error::closed) {
    return QERR("Receiving from an already closed WS Link: {}", state.text);
  }
  if (ec == asio::error::eof) {
    return QERR("Error when receiving from WebSocket link {}: None", state.text);
  }
  return QERR("Error when receiving from WebSocket link {}: {}", state.text, ec.message());
}

QError write_error(const WsLinkState& state, std::string_view cause) {
  QError error = QERR("Write error on WebSocket link {}: {}", state.text, cause);
  QLOG(trace, "qurel::links::ws", "{}", error);
  return error;
}

// What the last receive gave, as the read's result; a Binary message is kept for reading.
QResult<void> classify(WsLinkState& state, const boost::system::error_code& ec) {
  if (ec) {
    return std::unexpected(receive_error(state, ec));
  }
  if (state.ws.got_text()) {
    return std::unexpected(QERR("Received wrong message type (Text) from WebSocket link {}", state.text));
  }
  state.end = state.message.size();
  return {};
}

// Receives the next message into `state.message`. Beast answers a Ping or Pong inside the
// read and reads on; the control callback records the first one, and it is reported when
// the read ends, with what the read got kept for the next read: the order of events holds.
asio::awaitable<QResult<void>> receive_message(WsLinkState& state) {
  if (state.pending) {
    QError pending = std::move(*state.pending);
    state.pending.reset();
    co_return std::unexpected(std::move(pending));
  }
  state.message.clear();
  state.start = state.end = 0;
  state.control.reset();
  auto [ec, size] = co_await state.ws.async_read(state.message, asio::as_tuple(asio::use_awaitable));
  (void)size;
  QResult<void> outcome = classify(state, ec);
  if (!state.control) {
    co_return outcome;
  }
  if (!outcome) {
    state.pending = std::move(outcome.error());
  }
  const std::string_view kind = *state.control == websocket::frame_type::ping ? "Ping" : "Pong";
  co_return std::unexpected(QERR("Received wrong message type ({}) from WebSocket link {}", kind, state.text));
}

asio::awaitable<QResult<std::size_t>> read_on_strand(std::shared_ptr<WsLinkState> state,
                                                     std::span<std::uint8_t> buffer) {
  if (const boost::system::error_code ec = co_await state->receive_lock->lock()) {
    co_return std::unexpected(receive_error(*state, ec));
  }
  const StrandLock::Guard guard(*state->receive_lock);
  if (state->start == state->end) {
    QResult<void> received = co_await receive_message(*state);
    if (!received) {
      co_return std::unexpected(std::move(received.error()));
    }
  }
  const std::size_t n = std::min(state->end - state->start, buffer.size());
  if (n > 0) {
    std::memcpy(buffer.data(), static_cast<const std::uint8_t*>(state->message.data().data()) + state->start, n);
  }
  state->start += n;
  co_return n;
}

// Waits for the wire, unless it is free.
asio::awaitable<void> wire_turn(detail::WsWire& wire) {
  if (wire.try_enter_link()) co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&wire](auto handler) {
        wire.enter_link([handler = std::move(handler)](bool) mutable {
          // Never inside the initiation: the coroutine resumes through its executor.
          const auto executor = asio::get_associated_executor(handler);
          asio::post(executor, std::move(handler));
        });
      },
      asio::use_awaitable);
}

// Waits until the socket takes bytes again, on a duplicate of its descriptor registered with
// the writer's own io_context, so the writer is not handed over from the strand's pool.
asio::awaitable<boost::system::error_code> wait_writable(detail::WsWire& wire) {
  const std::expected<int, boost::system::error_code> copy = wire.duplicate();
  if (!copy) co_return copy.error();
  asio::posix::stream_descriptor waiter(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  waiter.assign(*copy, ec);
  if (ec) {
    ::close(*copy);
    co_return ec;
  }
  auto [waited] = co_await waiter.async_wait(asio::posix::descriptor_base::wait_write, asio::as_tuple(asio::use_awaitable));
  co_return waited;
}

// Sends every byte of `iov` on the wire the caller holds; `sent_any` is set once a byte went.
asio::awaitable<boost::system::error_code> send_on_wire(detail::WsWire& wire, std::span<iovec> iov, bool& sent_any) {
  while (!iov.empty()) {
    const std::expected<std::size_t, boost::system::error_code> n = wire.send(iov);
    if (!n) co_return n.error();
    if (*n > 0) {
      sent_any = true;
      links::detail::consume_iovecs(iov, *n);
      continue;
    }
    if (const boost::system::error_code ec = co_await wait_writable(wire)) co_return ec;
  }
  co_return boost::system::error_code{};
}

// The unpredictable masking keys of a client's frames, from the system's random source a
// batch at a time.
std::array<std::uint8_t, 4> masking_key() {
  thread_local std::array<std::uint8_t, 256> pool{};
  thread_local std::size_t used = pool.size();
  if (used == pool.size()) {
    std::size_t filled = 0;
    while (filled < pool.size()) {
      const ssize_t n = ::getrandom(pool.data() + filled, pool.size() - filled, 0);
      QUREL_ASSERT(n > 0 || errno == EINTR, "the system random source works");
      if (n > 0) filled += static_cast<std::size_t>(n);
    }
    used = 0;
  }
  std::array<std::uint8_t, 4> key{};
  std::memcpy(key.data(), pool.data() + used, key.size());
  used += key.size();
  return key;
}

// `out` = `in` masked with `key`, `in` being the payload's bytes from `offset` on.
void mask_into(std::uint8_t* out, const std::uint8_t* in, std::size_t n, const std::array<std::uint8_t, 4>& key,
               std::size_t offset) {
  std::array<std::uint8_t, 8> wide{};
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = key[(offset + i) % 4];
  std::uint64_t word_key = 0;
  std::memcpy(&word_key, wide.data(), sizeof word_key);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, in + i, sizeof word);
    word ^= word_key;
    std::memcpy(out + i, &word, sizeof word);
  }
  for (; i < n; ++i) out[i] = in[i] ^ key[(offset + i) % 4];
}

// One final Binary frame of `payload` on the wire the caller holds.
asio::awaitable<boost::system::error_code> send_frame(WsLinkState& state, std::span<const std::uint8_t> payload,
                                                      bool& sent_any) {
  std::array<std::uint8_t, kLargestFrameHeader> header{};
  std::size_t h = 0;
  header[h++] = 0x82;  // FIN, Binary
  const std::uint8_t mask_bit = state.masks ? 0x80 : 0x00;
  const std::size_t size = payload.size();
  if (size < 126) {
    header[h++] = static_cast<std::uint8_t>(mask_bit | size);
  } else if (size <= 0xffff) {
    header[h++] = mask_bit | 126;
    header[h++] = static_cast<std::uint8_t>(size >> 8);
    header[h++] = static_cast<std::uint8_t>(size);
  } else {
    header[h++] = mask_bit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) header[h++] = static_cast<std::uint8_t>(std::uint64_t{size} >> shift);
  }
  if (!state.masks) {
    std::array<iovec, 2> iov{iovec{header.data(), h}, iovec{const_cast<std::uint8_t*>(payload.data()), size}};
    co_return co_await send_on_wire(*state.wire, std::span<iovec>(iov.data(), size > 0 ? 2 : 1), sent_any);
  }
  const std::array<std::uint8_t, 4> key = masking_key();
  std::memcpy(header.data() + h, key.data(), key.size());
  h += key.size();
  // The header and the payload masked a piece at a time into the link's buffer, which grows
  // to hold a frame of up to kLargestMaskedPiece whole: such a frame leaves in one send.
  const std::size_t wanted = std::min(std::max(size, std::size_t{WS_DEFAULT_MTU}), kLargestMaskedPiece) + kLargestFrameHeader;
  if (state.masked.size() < wanted) state.masked.resize(wanted);
  std::memcpy(state.masked.data(), header.data(), h);
  std::size_t used = h;
  std::size_t done = 0;
  do {
    const std::size_t piece = std::min(size - done, state.masked.size() - used);
    mask_into(state.masked.data() + used, payload.data() + done, piece, key, done);
    iovec iov{state.masked.data(), used + piece};
    if (const boost::system::error_code ec = co_await send_on_wire(*state.wire, std::span<iovec>(&iov, 1), sent_any)) {
      co_return ec;
    }
    done += piece;
    used = 0;
  } while (done < size);
  co_return boost::system::error_code{};
}

// One Binary message of all of `buffer`, from the writer's thread.
asio::awaitable<QResult<std::size_t>> write_frame(std::shared_ptr<WsLinkState> state,
                                                  std::span<const std::uint8_t> buffer) {
  if (state->close_started.load()) {
    co_return std::unexpected(write_error(*state, "Sending after closing is not allowed"));
  }
  co_await wire_turn(*state->wire);
  bool sent_any = false;
  boost::system::error_code ec;
  if (state->close_started.load()) {
    // A close came while this write waited: its Close frame may be out already.
    state->wire->leave_link(false);
    co_return std::unexpected(write_error(*state, "Sending after closing is not allowed"));
  }
  if (state->wire->close_sent()) {
    ec = websocket::error::closed;
  } else {
    try {
      ec = co_await send_frame(*state, buffer, sent_any);
    } catch (...) {
      state->wire->leave_link(sent_any);
      throw;
    }
  }
  state->wire->leave_link(ec && sent_any);
  if (ec) {
    co_return std::unexpected(write_error(*state, ec.message()));
  }
  co_return buffer.size();
}

// The closing handshake, bounded by the stream's handshake timeout. On failure the TCP
// connection is closed outright.
asio::awaitable<void> close_handshake(std::shared_ptr<WsLinkState> state, bool on_release) {
  state->ws.next_layer().start_closing_handshake();
  auto [ec] = co_await state->ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    co_return;
  }
  if (on_release) {
    QLOG(warn, "qurel::links::ws", "`LinkUnicastWs::Drop` error when closing WebSocket {}", ec.message());
  } else {
    QLOG(trace, "qurel::links::ws", "WebSocket link shutdown {}: {}", state->text, ec.what());
  }
  boost::system::error_code ignored;
  boost::beast::get_lowest_layer(state->ws).close(ignored);
}

asio::awaitable<void> run_on_strand(std::shared_ptr<WsLinkState> state, asio::awaitable<void> work) {
  const auto strand = state->strand_for(state->ws.get_executor());
  co_await run_on(strand, std::move(work));
}

asio::awaitable<QResult<void>> close_on_strand(std::shared_ptr<WsLinkState> state) {
  if (const boost::system::error_code ec = co_await state->send_lock->lock()) {
    co_return std::unexpected(QERR("WebSocket link shutdown {}: {}", state->text, ec.what()));
  }
  const StrandLock::Guard guard(*state->send_lock);
  if (state->close_started || !state->ws.is_open()) {
    const boost::system::error_code closed = websocket::error::closed;
    QError error = QERR("WebSocket link shutdown {}: {}", state->text, closed.what());
    QLOG(trace, "qurel::links::ws", "{}", error);
    co_return std::unexpected(std::move(error));
  }
  // Later writes fail at once; the Close frame is the last frame this side sends.
  state->close_started = true;
  close_tasks().spawn_with_rt(runtime::QRuntime::Acc, run_on_strand(state, close_handshake(state, false)));
  co_return QResult<void>{};
}

asio::awaitable<void> release_on_strand(std::shared_ptr<WsLinkState> state) {
  if (co_await state->send_lock->lock()) {
    co_return;
  }
  const StrandLock::Guard guard(*state->send_lock);
  if (state->close_started) {
    co_return;  // the background close of close() finishes the connection
  }
  state->close_started = true;
  if (!state->ws.is_open()) {
    // Closed by the peer or failed: nothing left to say, only the connection to free.
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(state->ws).close(ignored);
    co_return;
  }
  co_await close_handshake(state, true);
}

// Reads and drops what the peer has sent and nobody will read, without waiting and at most a
// bounded amount: closing a socket with unread bytes resets the connection, which could cost
// the peer the Close frame sent just before.
void discard_queued(WsSocket& socket) {
  std::array<char, 4096> sink{};
  for (int i = 0; i < 16; ++i) {
    if (::recv(socket.native_handle(), sink.data(), sink.size(), MSG_DONTWAIT) <= 0) {
      return;
    }
  }
}

// Ends the connection after Beast's Close went out. Outside a closing handshake the peer broke
// the protocol and the connection closes at once. In one, the server ends its side first and
// both wait for the peer's end of stream, as the protocol asks, but no longer than the closing
// timeout. Completes with the error of an unexpected end (a reset), success otherwise.
asio::awaitable<boost::system::error_code> end_connection(boost::beast::role_type role, WsSocket& socket) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ignored;
  if (!socket.in_closing_handshake()) {
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
    discard_queued(socket);
    socket.close(ignored);
    co_return boost::system::error_code{};
  }
  boost::system::error_code ec;
  if (role == boost::beast::role_type::server) {
    socket.shutdown(asio::socket_base::shutdown_send, ec);
  }
  asio::steady_timer deadline(co_await asio::this_coro::executor, socket.closing_timeout());
  std::array<char, 2048> sink{};
  while (!ec) {
    auto outcome = co_await (socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable)) ||
                             deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) {
      break;  // the peer kept its side open: its time is up
    }
    ec = std::get<0>(std::get<0>(outcome));
    if (ec == asio::error::eof) {
      ec = {};
      break;
    }
  }
  if (role == boost::beast::role_type::client) {
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
  }
  socket.close(ignored);
  co_return ec;
}

}  // namespace

template <class Handler>
void async_teardown(boost::beast::role_type role, WsSocket& socket, Handler&& handler) {
  // On the handler's executor, the link's strand, like every other use of the socket; a
  // cancellation of the read or close that called it reaches it.
  const auto executor = asio::get_associated_executor(handler, socket.get_executor());
  const auto slot = asio::get_associated_cancellation_slot(handler);
  asio::co_spawn(executor, end_connection(role, socket),
                 asio::bind_cancellation_slot(slot, [handler = std::forward<Handler>(handler)](
                                                        std::exception_ptr, boost::system::error_code ec) mutable {
                   std::move(handler)(ec);
                 }));
}

namespace detail {

WsLinkState::WsLinkState(WsStream stream, boost::beast::role_type role, std::string link_text)
    : ws(std::move(stream)),
      text(std::move(link_text)),
      wire(ws.next_layer().wire()),
      masks(role == boost::beast::role_type::client) {
  wire->attach(ws.next_layer().native_handle());
}

const asio::strand<asio::any_io_executor>& WsLinkState::strand_for(const asio::any_io_executor& first) {
  std::call_once(strand_made_, [&] {
    asio::any_io_executor base = ws.get_executor();
    // Only a pool worker's io_context lives as long as the link may: any other (a caller's
    // own) leaves the strand on the stream's.
    if (asio::io_context* worker = runtime::worker_context();
        worker != nullptr && &asio::query(first, asio::execution::context) == worker) {
      base = worker->get_executor();
    }
    strand_.emplace(asio::make_strand(base));
    send_lock.emplace(*strand_);
    receive_lock.emplace(*strand_);
  });
  return *strand_;
}

void WsLinkState::on_control(websocket::frame_type kind) {
  if (kind == websocket::frame_type::close) {
    // The read itself ends with the Close, once the peer has had its chance to end its side.
    ws.next_layer().start_closing_handshake();
    return;
  }
  if (!control) {
    control = kind;
  }
}

}  // namespace detail

LinkUnicastWs::LinkUnicastWs(WsStream stream, boost::beast::role_type role, SocketAddr src, SocketAddr dst,
                             std::chrono::milliseconds handshake_timeout)
    : src_(std::move(src)),
      dst_(std::move(dst)),
      src_locator_(ws_locator(src_)),
      dst_locator_(ws_locator(dst_)),
      state_(std::make_shared<WsLinkState>(std::move(stream), role, fmt::format("{} => {}", src_, dst_))) {
  boost::system::error_code ec;
  boost::beast::get_lowest_layer(state_->ws).set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) {
    QLOG(warn, "qurel::links::ws", "Unable to set NODEALY option on TCP link {} => {}: {}", src_, dst_, ec.message());
  }
  state_->ws.binary(true);
  // Every message is read into this one buffer, grown once to a batch and kept.
  state_->message.reserve(WS_DEFAULT_MTU);
  // No idle limit: only the closing handshake is bounded, Beast's part of it by its timeout,
  // the wait for the peer's end of stream by the socket's.
  state_->ws.set_option(websocket::stream_base::timeout{
      .handshake_timeout = handshake_timeout, .idle_timeout = websocket::stream_base::none(), .keep_alive_pings = false});
  state_->ws.next_layer().set_closing_timeout(handshake_timeout);
  // The state owns the stream and so the callback: a plain pointer cannot dangle.
  WsLinkState* raw = state_.get();
  state_->ws.control_callback([raw](websocket::frame_type kind, boost::beast::string_view) { raw->on_control(kind); });
}

LinkUnicastWs::~LinkUnicastWs() {
  // Never blocks: the closing handshake runs on the link's strand, tracked, bounded by the
  // handshake timeout.
  close_tasks().spawn_with_rt(runtime::QRuntime::Acc, run_on_strand(state_, release_on_strand(state_)));
}

std::uint16_t LinkUnicastWs::get_mtu() const { return WS_DEFAULT_MTU; }

std::vector<std::string> LinkUnicastWs::get_interface_names() const { return get_ip_interface_names(src_); }

std::string LinkUnicastWs::to_string() const { return state_->text; }

int LinkUnicastWs::native_handle() const {
  return state_->ws.next_layer().native_handle();
}

asio::awaitable<QResult<std::size_t>> LinkUnicastWs::write(std::span<const std::uint8_t> buffer, std::uint8_t) {
  co_return co_await write_frame(state_, buffer);
}

asio::awaitable<QResult<void>> LinkUnicastWs::write_all(std::span<const std::uint8_t> buffer, std::uint8_t priority) {
  while (!buffer.empty()) {
    QResult<std::size_t> written = co_await write(buffer, priority);
    if (!written) {
      co_return std::unexpected(std::move(written.error()));
    }
    buffer = buffer.subspan(*written);
  }
  co_return QResult<void>{};
}

asio::awaitable<QResult<std::size_t>> LinkUnicastWs::read(std::span<std::uint8_t> buffer, std::uint8_t) {
  // The caller's cancellation reaches the read on the strand through run_on (run_on.hpp).
  const auto& strand = state_->strand_for(co_await asio::this_coro::executor);
  asio::awaitable<QResult<std::size_t>> work = read_on_strand(state_, buffer);
  co_return co_await run_on(strand, std::move(work));
}

asio::awaitable<QResult<void>> LinkUnicastWs::read_exact(std::span<std::uint8_t> buffer, std::uint8_t priority) {
  while (!buffer.empty()) {
    QResult<std::size_t> got = co_await read(buffer, priority);
    if (!got) {
      co_return std::unexpected(std::move(got.error()));
    }
    buffer = buffer.subspan(*got);
  }
  co_return QResult<void>{};
}

asio::awaitable<QResult<void>> LinkUnicastWs::close() {
  QLOG(trace, "qurel::links::ws", "Closing WebSocket link: {}", state_->text);
  const auto& strand = state_->strand_for(co_await asio::this_coro::executor);
  asio::awaitable<QResult<void>> work = close_on_strand(state_);
  co_return co_await run_on(strand, std::move(work));
}

}  // namespace qurel::links
