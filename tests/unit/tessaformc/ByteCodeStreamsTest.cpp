#include <gtest/gtest.h>

#include <vector>

#include "tessaformc/io/ByteCodeInput_tf.h"
#include "tessaformc/io/ByteCodeOutput_tf.h"

using tessaform::ByteCodeInput;
using tessaform::ByteCodeOutput;

TEST(ByteCodeInput, ReadsBigEndianAndYields0xFFPastTheEnd) {
    const uint8_t one[] = {0x12};
    ByteCodeInput in{one, 0, 1};
    EXPECT_EQ(in.readU2(), 0x12FFu);
    EXPECT_EQ(in.position, 1);

    const uint8_t four[] = {0xCA, 0xFE, 0xBA, 0xBE, 0x01};
    ByteCodeInput in4{four, 0, 5};
    EXPECT_EQ(in4.readU4(), 0xCAFEBABEu);
    EXPECT_EQ(in4.readU4(), 0x01FFFFFFu);
    EXPECT_EQ(in4.position, 5);

    ByteCodeInput empty{one, 0, 0};
    EXPECT_EQ(empty.readU4(), 0xFFFFFFFFu);
    EXPECT_EQ(int8_t(uint8_t(empty.readU1())), -1);
    const uint8_t* view = nullptr;
    int32_t len = 0;
    empty.readUtf8(&view, &len);
    EXPECT_EQ(len, 65535);
    EXPECT_EQ(view, one);
    EXPECT_EQ(empty.position, 65535);
    EXPECT_FALSE(empty.fits());
    EXPECT_EQ(empty.readU1(), 0xFFu);
}

TEST(ByteCodeInput, ViewsPointIntoTheBytes) {
    const uint8_t bytes[] = {0x00, 0x03, 'a', 'b', 'c', 0x07};
    ByteCodeInput in{bytes, 0, 6};
    const uint8_t* view = nullptr;
    int32_t len = 0;
    in.readUtf8(&view, &len);
    EXPECT_EQ(view, bytes + 2);
    EXPECT_EQ(len, 3);
    EXPECT_TRUE(in.fits());
    EXPECT_EQ(in.readU1(), 7u);
}

TEST(ByteCodeInput, FarSkipDoesNotWrapThePosition) {
    const uint8_t bytes[] = {1, 2, 3};
    ByteCodeInput in{bytes, 0, 3};
    in.skip(0xFFFFFFFFll);
    EXPECT_FALSE(in.fits());
    EXPECT_EQ(in.readU1(), 0xFFu);
    in.skip(0xFFFFFFFFll);
    EXPECT_FALSE(in.fits());
    EXPECT_GT(in.position, 0);
}

TEST(ByteCodeOutput, GrowsByDoublingOrToTheNeededSize) {
    ByteCodeOutput out;
    EXPECT_EQ(out.capacity, 512);
    EXPECT_EQ(out.size, 0);
    std::vector<uint8_t> block(511, 0xAB);
    out.writeBytes(block.data(), 511);
    out.writeByte(1);
    EXPECT_EQ(out.capacity, 512);
    EXPECT_EQ(out.size, 512);
    out.writeByte(2);
    EXPECT_EQ(out.capacity, 1024);
    EXPECT_EQ(out.data[511], 1);
    EXPECT_EQ(out.data[512], 2);
    EXPECT_EQ(out.data[0], 0xAB);
    out.writeBytes(block.data(), 0);
    out.writeBytes(block.data(), -5);
    EXPECT_EQ(out.size, 513);
    out.freeBuffer();

    ByteCodeOutput big;
    std::vector<uint8_t> large(3000, 7);
    big.writeBytes(large.data(), 3000);
    EXPECT_EQ(big.capacity, 3000);
    EXPECT_EQ(big.size, 3000);
    big.writeU4(0x01020304);
    big.writeU2(0xABCD);
    EXPECT_EQ(big.capacity, 6000);
    EXPECT_EQ(std::vector<uint8_t>(big.data + 3000, big.data + 3006),
              (std::vector<uint8_t>{1, 2, 3, 4, 0xAB, 0xCD}));
    big.freeBuffer();
}
