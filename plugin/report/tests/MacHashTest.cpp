/*
 * Checks fixed addresses against their lower-case, colon-separated text and their 32-digit hash,
 * including bytes with leading zeros and high bits.
 */
#include "MacHash.h"

#include <gtest/gtest.h>

namespace {

struct AddressCase {
    MacAddress address;
    const char* text;
    const char* hash;
};

TEST(MacHash, AddressTextAndItsDigest)
{
    const AddressCase cases[] = {
        {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, "00:1a:2b:3c:4d:5e", "e73549ab0753c7789cd20fe12c92ae83"},
        // What a machine without a listable adapter reports.
        {{}, "00:00:00:00:00:00", "528c8e6cd4a3c6598999a0e9df15ad32"},
        {{0xFF, 0xFE, 0x80, 0x7F, 0x0A, 0x09}, "ff:fe:80:7f:0a:09", "e468addbc1c07d985bf9c12e5c0c9c69"},
    };
    // The text is checked first, which shows whether a wrong hash comes from the formatting.
    for (const AddressCase& c : cases) {
        EXPECT_EQ(MacAddressText(c.address), c.text);
        EXPECT_EQ(MacHashOf(c.address), c.hash) << c.text;
    }
}

}  // namespace
