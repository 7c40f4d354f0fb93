// VideoPipeline's state, shared by its sources (construction and lifecycle, encoder control).
#pragma once

#include <velko/gst/handle.hpp>
#include <velko/gst/pipeline.hpp>
#include <velko/media_types/lidar_mask.hpp>
#include <velko/pipeline/gst_pipeline.hpp>

#include <qurel/sync/mutex.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velko::pipeline {

namespace detail {

// The latency counters of one track: sum (µs) and count of capture, encoder output, encoder
// input and send.
enum Counter : std::size_t { kCaptureSum, kCaptureCount, kOutSum, kOutCount, kInSum, kInCount, kSendSum, kSendCount };
using Counters = std::array<std::atomic<std::uint64_t>, 8>;

// What the bus watch shares with the pipeline.
struct WatchState {
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  qurel::sync::Mutex<std::optional<std::string>> error;
};

}  // namespace detail

// Constant after create: config, settings, mask_queues, counters (their values are atomics).
// Written by start and stop only (the owner's thread): native_sizes, pipeline, watch_bus, watcher.
struct VideoPipeline::Impl {
  PipelineConfig config;
  EncoderChainSettings settings;
  std::vector<std::shared_ptr<media_types::LidarMaskQueue>> mask_queues;
  std::vector<std::shared_ptr<detail::Counters>> counters;
  std::vector<std::optional<std::pair<std::uint32_t, std::uint32_t>>> native_sizes;
  std::shared_ptr<detail::WatchState> watch = std::make_shared<detail::WatchState>();
  std::optional<gst::Pipeline> pipeline;
  gst::Bus watch_bus;  // kept to wake the watch when stopping
  std::thread watcher;

  // Ends the bus watch and joins it, without waiting for its poll.
  void stop_watch();
};


}  // namespace velko::pipeline
