#include <velko/media/audio_manager.hpp>

namespace velko::media {

std::expected<AudioBackend, std::string> build_backend(const AudioTrackConfig& config) {
  auto pipeline = AudioPipeline::create(config);
  if (!pipeline) return std::unexpected(pipeline.error());
  return AudioBackend(std::move(*pipeline));
}

}  // namespace velko::media
