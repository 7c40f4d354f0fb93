#include <qurel/net/testing/test_node.hpp>

#include <qurel/asio/asio.hpp>
#include <qurel/net/testing/fake_runtime_handle.hpp>
#include <qurel/config/config.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/result/assert.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>

namespace qurel::net::testing {

namespace detail::test_node {

// Deliveries posted and not yet run, over every node of the process.
struct InFlight {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t count = 0;
};

InFlight& in_flight() {
  static InFlight instance;
  return instance;
}

protocol::WhatAmI mode_of(routing::HatKind kind) {
  switch (kind) {
    case routing::HatKind::Router: return protocol::WhatAmI::Router;
    case routing::HatKind::Peer: return protocol::WhatAmI::Peer;
    case routing::HatKind::Client:
    case routing::HatKind::Broker: break;
  }
  return protocol::WhatAmI::Client;
}

}  // namespace detail::test_node

namespace tn = detail::test_node;

class TestNode::Delivery {
 public:
  Delivery() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Delivery() {
    work_.reset();
    thread_.join();
  }

  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(tn::in_flight().mutex);
      ++tn::in_flight().count;
    }
    asio::post(io_, [fn = std::move(fn)] {
      fn();
      std::lock_guard lock(tn::in_flight().mutex);
      if (--tn::in_flight().count == 0) tn::in_flight().idle.notify_all();
    });
  }

  std::thread::id id() const { return thread_.get_id(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

routing::HatFactory flood_hat_factory(std::function<FloodHat::Knobs(routing::HatKind, const Region&)> knobs) {
  return [knobs = std::move(knobs)](routing::HatKind kind, const Region& region) -> std::unique_ptr<routing::hat::HatTrait> {
    return std::make_unique<FloodHat>(region, tn::mode_of(kind), knobs ? knobs(kind, region) : FloodHat::Knobs{});
  };
}

QResult<std::unique_ptr<TestNode>> TestNode::create(std::string_view config_json5, Options options) {
  const config::ExpandedConfig config = QTRY(config::Config::from_json5(config_json5)).expanded();
  routing::GatewayBuilder builder(config);
  builder.hat_factory(options.hat_factory ? options.hat_factory : flood_hat_factory(options.knobs));
  if (options.make_interceptors) builder.make_interceptors(options.make_interceptors);
  routing::Gateway gateway = QTRY(builder.build());
  FakeRuntimeOptions runtime_options;
  runtime_options.qid = config.id();
  runtime_options.whatami = config.mode();
  runtime_options.config = config.config();
  runtime_options.start_conditions = options.start_conditions;
  auto runtime = std::make_shared<FakeRuntimeHandle>(std::move(runtime_options));
  if (!options.skip_init) QTRY(gateway.init_hats(runtime));
  return std::unique_ptr<TestNode>(new TestNode(std::move(gateway), config.id(), config.mode(), std::move(runtime)));
}

TestNode::TestNode(routing::Gateway gateway, protocol::QurelIdProto qid, protocol::WhatAmI mode,
                   std::shared_ptr<routing::RuntimeHandle> runtime)
    : gateway_(std::move(gateway)), qid_(qid), mode_(mode), runtime_(std::move(runtime)), delivery_(std::make_unique<Delivery>()) {}

TestNode::~TestNode() {
  delivery_.reset();
  tables()->close();
}

TestNode::Session TestNode::session() {
  auto primitives = std::make_shared<RecordingEPrimitives>();
  return Session{gateway_.new_session(primitives), primitives};
}

void TestNode::post(std::function<void()> fn) { delivery_->post(std::move(fn)); }

std::thread::id TestNode::delivery_thread_id() const { return delivery_->id(); }

void TestNode::settle() {
  std::unique_lock lock(tn::in_flight().mutex);
  tn::in_flight().idle.wait(lock, [] { return tn::in_flight().count == 0; });
}

}  // namespace qurel::net::testing
