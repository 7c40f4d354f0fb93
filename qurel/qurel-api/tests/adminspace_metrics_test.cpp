// The metrics answer: its text, the descriptor filter, the gzip member and the choice of
// payload and encoding by the query's parameters.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>
#include <zlib.h>

#include "adminspace/local_data.hpp"
#include "adminspace/metrics.hpp"
#include "adminspace_loopback.hpp"

namespace qurel::adminspace {
namespace {

using test::gunzip;

protocol::QurelIdProto qid() { return protocol::QurelIdProto::from_str("a1b2c3").value(); }

const std::string kFourLines =
    "# HELP qurel_build Qurel build version.\n"
    "# TYPE qurel_build info\n"
    "qurel_build_info{local_id=\"a1b2c3\",local_whatami=\"router\",version=\"v9-x built with y\"} 1\n"
    "# EOF\n";

TEST(MetricsText, IsTheFourLinesWithTheValuesUnescaped) {
  EXPECT_EQ(metrics_text(qid(), protocol::WhatAmI::Router, "v9-x built with y"), kFourLines);
}

TEST(MetricsText, WithoutDescriptorsKeepsOnlyTheSamplesThenEof) {
  EXPECT_EQ(without_descriptors(kFourLines),
            "qurel_build_info{local_id=\"a1b2c3\",local_whatami=\"router\",version=\"v9-x built with y\"} 1\n# EOF\n");
  // A last piece without LF still counts; "#" only matters as a piece's first character.
  EXPECT_EQ(without_descriptors("a\n# b\nc # d"), "a\nc # d# EOF\n");
  EXPECT_EQ(without_descriptors(""), "# EOF\n");
}

TEST(MetricsGzip, HasTheFixedHeaderAndInflatesToTheText) {
  const std::vector<std::uint8_t> member = gzip_member(kFourLines);
  ASSERT_GE(member.size(), 18u);
  EXPECT_EQ(std::vector<std::uint8_t>(member.begin(), member.begin() + 10),
            (std::vector<std::uint8_t>{0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xFF}));
  EXPECT_EQ(gunzip(std::string(member.begin(), member.end())), kFourLines);
  // The trailer: CRC-32 and length of the text, little-endian.
  const auto le32 = [&](std::size_t at) {
    return std::uint32_t(member[at]) | std::uint32_t(member[at + 1]) << 8 | std::uint32_t(member[at + 2]) << 16 |
           std::uint32_t(member[at + 3]) << 24;
  };
  const auto* bytes = reinterpret_cast<const Bytef*>(kFourLines.data());
  EXPECT_EQ(le32(member.size() - 8), crc32(0, bytes, static_cast<uInt>(kFourLines.size())));
  EXPECT_EQ(le32(member.size() - 4), kFourLines.size());
}

TEST(MetricsReply, ParametersChooseThePayloadAndTheEncoding) {
  const std::string gzip_encoding = std::string(kOpenMetricsEncoding) + ";content-encoding=gzip";
  const std::string sample_only = without_descriptors(kFourLines);
  struct Row {
    const char* name;
    const char* parameters;
    bool compressed;
    const std::string& text;
  };
  const Row rows[] = {
      {"no parameters", "", true, kFourLines},
      {"plain", "compression=false", false, kFourLines},
      {"plain without descriptors", "descriptors=false;compression=false", false, sample_only},
      {"compressed without descriptors", "descriptors=false", true, sample_only},
      {"only the exact text turns compression off", "compression=False", true, kFourLines},
      {"any other value keeps the descriptors", "descriptors=no;compression=0", true, kFourLines},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const MetricsReply reply = metrics_reply(qid(), protocol::WhatAmI::Router, "v9-x built with y",
                                             protocol::Parameters::from(row.parameters));
    if (row.compressed) {
      EXPECT_EQ(reply.encoding, gzip_encoding);
      EXPECT_EQ(gunzip(std::string(reply.payload.begin(), reply.payload.end())), row.text);
    } else {
      EXPECT_EQ(reply.encoding, kOpenMetricsEncoding);
      EXPECT_EQ(std::string(reply.payload.begin(), reply.payload.end()), row.text);
    }
  }
}

TEST(LongVersion, IsTheStackVersionAndCommitThenTheCompiler) {
  const std::string& version = long_version();
  ASSERT_TRUE(version.starts_with("v1.9.0-")) << version;
  const std::string commit = version.substr(7, 40);
  EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << version;
  EXPECT_EQ(version.substr(47), std::string(" built with g++ ") + __VERSION__);
  EXPECT_EQ(&long_version(), &version);
}

}  // namespace
}  // namespace qurel::adminspace
