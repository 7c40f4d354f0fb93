// RecordingPrimitives: incoming primitives that record a copy of every message they are given
// and the thread that gave it (an in-process link delivers on the receiving node's delivery
// thread, which tests check through it). An optional action runs inside every call, after the
// message was recorded and with the records' lock released: a session's tests use it to call
// back into the session on the same thread, as routing does when it answers at once.
// Thread safety: calls may come from any thread; the records are read under their own lock.
#pragma once

#include <qurel/message/declare.hpp>
#include <qurel/message/interest.hpp>
#include <qurel/message/push.hpp>
#include <qurel/message/request.hpp>
#include <qurel/message/response.hpp>
#include <qurel/message/response_final.hpp>
#include <qurel/net/primitives/primitives.hpp>
#include <qurel/protocol/reliability.hpp>
#include <qurel/sync/mutex.hpp>

#include <cstddef>
#include <functional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace qurel::net::testing {

class RecordingPrimitives : public primitives::Primitives {
 public:
  struct Close {};
  using Received = std::variant<message::Interest, message::Declare, std::pair<message::Push, protocol::Reliability>,
                                message::Request, message::Response, message::ResponseFinal, Close>;

  void send_interest(message::Interest& msg) override { record(msg); }
  void send_declare(message::Declare& msg) override { record(msg); }
  void send_push_consume(message::Push& msg, protocol::Reliability reliability, bool) override {
    record(std::make_pair(msg, reliability));
  }
  void send_request(message::Request& msg) override { record(msg); }
  void send_response(message::Response& msg) override { record(msg); }
  void send_response_final(message::ResponseFinal& msg) override { record(msg); }
  void send_close() override { record(Close{}); }

  // Set before calls start.
  void set_on_receive(std::function<void(const Received&)> on_receive) { on_receive_ = std::move(on_receive); }

  // Everything received, in order, and the thread each came on.
  std::vector<Received> received() const { return records_.lock()->messages; }
  std::vector<std::thread::id> threads() const { return records_.lock()->threads; }
  std::size_t size() const { return records_.lock()->messages.size(); }

 private:
  struct Records {
    std::vector<Received> messages;
    std::vector<std::thread::id> threads;
  };

  void record(Received message) {
    {
      auto records = records_.lock();
      records->messages.push_back(message);
      records->threads.push_back(std::this_thread::get_id());
    }
    if (on_receive_) on_receive_(message);
  }

  std::function<void(const Received&)> on_receive_;
  mutable sync::Mutex<Records> records_;
};

}  // namespace qurel::net::testing
