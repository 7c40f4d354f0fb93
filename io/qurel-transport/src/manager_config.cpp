#include "manager_config.hpp"

#include <qurel/transport/internal/common/batch.hpp>
#include <qurel/transport/internal/common/pipeline/pipeline.hpp>

namespace qurel::transport {

protocol::Bits TransportManagerConfig::frame_resolution() const {
  return resolution.get(protocol::Resolution::Field::FrameSN);
}

TransmissionPipelineConf TransportManagerConfig::pipeline_conf(const BatchConfig& batch) const {
  TransmissionPipelineConf conf;
  conf.wait_before_drop = wait_before_drop.first;
  conf.max_wait_before_drop_fragments = wait_before_drop.second;
  conf.wait_before_close = wait_before_close;
  conf.batching_time_limit = batching_time_limit;
  conf.queue_size = queue_size;
  conf.batch = batch;
  conf.batching = batching;
  conf.allocation = queue_alloc_mode;
  conf.wake_on_push = !caller_writes;
  return conf;
}

}  // namespace qurel::transport
