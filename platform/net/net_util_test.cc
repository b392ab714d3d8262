#include "platform/net/net_util.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform {
namespace {

// Known sums: RFC 1071's example, the same with an odd byte after it, one byte alone, and
// the first bytes of an echo request cut at an odd length.
TEST(InternetChecksumTest, KnownVectorsOfEvenAndOddLength) {
  const struct {
    std::vector<uint8_t> bytes;
    uint16_t sum;
  } cases[] = {
      {{}, 0xffff},
      {{0x01}, 0xfeff},
      {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x220d},
      {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7, 0xab}, 0x770c},
      {{0x08, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x01, 0x61}, 0x84ca},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    EXPECT_EQ(InternetChecksum(c.bytes.data(), c.bytes.size()), c.sum);
  }
}

// What a receiver checks: a message with its checksum in place sums to zero, at every
// length an echo request of a permitted size has (8 header bytes and the data).
TEST(InternetChecksumTest, AMessageWithItsChecksumInPlaceSumsToZero) {
  for (size_t data : {size_t{64}, size_t{65}, size_t{127}, size_t{128}}) {
    SCOPED_TRACE(data);
    std::vector<uint8_t> m(8 + data);
    m[0] = 8;
    for (size_t i = 8; i < m.size(); ++i) m[i] = static_cast<uint8_t>(0x80 + i);
    const uint16_t sum = InternetChecksum(m.data(), m.size());
    m[2] = static_cast<uint8_t>(sum >> 8);
    m[3] = static_cast<uint8_t>(sum);
    EXPECT_EQ(InternetChecksum(m.data(), m.size()), 0);
    m.back() ^= 0x01;  // the last byte counts
    EXPECT_NE(InternetChecksum(m.data(), m.size()), 0);
  }
}

}  // namespace
}  // namespace platform
