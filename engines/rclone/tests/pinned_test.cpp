// The build this program installs when the writer turns two-way sync on: its address and the
// digest its download is checked against.
#include <gtest/gtest.h>

#include "vantrel/rclone/engine.hpp"

using namespace vantrel::rclone;

TEST(RclonePinnedBuild, CarriesTheDigestOfItsArchive) {
    const DownloadDescriptor d = pinned_descriptor();
    ASSERT_EQ(d.version, "v1.74.3") << "a new version needs the digest of its own archive";
    EXPECT_EQ(d.url, "https://downloads.rclone.org/v1.74.3/rclone-v1.74.3-linux-amd64.zip");
    // Without a digest the window could never install a two-way-capable rclone.
    EXPECT_EQ(d.sha256, "dbee7ccd7a5d617e4ed4cd4555c16669b511abfe8d31164f61be35ac9e999bd2");
    const RcloneConfig c = pinned_config();
    EXPECT_EQ(c.sha256, d.sha256);
    EXPECT_EQ(c.url, d.url);
}
