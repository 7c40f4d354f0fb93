// The video publishers' headers are included by the track worker, the receiver's by the Python
// binding: the RLNC coder, the QUIC links, the network-state library, the fair wait, the JSON
// library, GStreamer and GLib stay in the sources.
#include <velko/media/audio_manager.hpp>
#include <velko/media/audio_types.hpp>
#include <velko/media/datagram_video.hpp>
#include <velko/media/gst_audio.hpp>
#include <velko/media/datagram_video_publisher.hpp>
#include <velko/media/every.hpp>
#include <velko/media/ltr_state.hpp>
#include <velko/media/publisher_tasks.hpp>
#include <velko/media/qurel_audio.hpp>
#include <velko/media/qurel_video.hpp>
#include <velko/media/qurel_video_frame.hpp>
#include <velko/media/cuda_upload.hpp>
#include <velko/media/receiver_shared.hpp>
#include <velko/media/video_depacketizer.hpp>
#include <velko/media/video_receive_decoder.hpp>
#include <velko/media/video_receive_error.hpp>
#include <velko/media/video_receive_frames.hpp>
#include <velko/media/video_receiver.hpp>

#include <qurel/test_support/light_headers.hpp>
QUREL_LIGHT_HEADERS("the video senders' and receiver's headers",
                    isal | ngtcp2 | gnutls | openssl | sodium | nlohmann_json | asio_parallel_group | asio_udp |
                        gstreamer | glib);

#include <gtest/gtest.h>

namespace {

TEST(MediaPublicHeaders, CompileWithoutHeavyLibraries) {
  EXPECT_EQ(velko::media::datagram_video::chunk_payload_for(1200, 8), 1040u);
}

}  // namespace
