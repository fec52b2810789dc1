/*
 * Checks KUtils::base64Encode against the RFC 4648 test vectors, through both its
 * pointer-and-length and std::string overloads. It also checks that a binary input yields every
 * alphabet character in order and that a two-byte input is padded.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/kutils.h"

namespace {

TEST(Base64Test, Rfc4648Vectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [input, expected] : vectors) {
        EXPECT_EQ(KUtils::base64Encode(input.data(), input.size()), expected) << input;
        EXPECT_EQ(KUtils::base64Encode(input), expected) << input;
    }
}

TEST(Base64Test, BinaryDataUsesTheWholeAlphabet) {
    const unsigned char bytes[] = {0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8b, 0x30, 0xd3, 0x8f,
                                   0x41, 0x14, 0x93, 0x51, 0x55, 0x97, 0x61, 0x96, 0x9b, 0x71, 0xd7, 0x9f,
                                   0x82, 0x18, 0xa3, 0x92, 0x59, 0xa7, 0xa2, 0x9a, 0xab, 0xb2, 0xdb, 0xaf,
                                   0xc3, 0x1c, 0xb3, 0xd3, 0x5d, 0xb7, 0xe3, 0x9e, 0xbb, 0xf3, 0xdf, 0xbf};
    EXPECT_EQ(KUtils::base64Encode(bytes, sizeof bytes),
              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    const unsigned char high[] = {0xff, 0xfe};
    // Two bytes give 16 bits, which fill three characters with two zero bits left over; one '='
    // then completes the group of four.
    EXPECT_EQ(KUtils::base64Encode(high, sizeof high), "//4=");
}

}  // namespace
