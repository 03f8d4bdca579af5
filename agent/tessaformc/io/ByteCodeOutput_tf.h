#pragma once

#include <cstdint>

namespace tessaform {

// Growable big-endian output buffer. It never fails: the block grows to the
// larger of twice its capacity and the size needed. The creator frees the
// block with freeBuffer.
struct ByteCodeOutput {
    uint8_t* data;
    int32_t capacity;
    int32_t size;

    static constexpr int32_t kInitialCapacity = 512;

    ByteCodeOutput();
    // An output whose first block holds `initialCapacity` bytes (at least
    // one), for a writer that knows about how much it will write.
    explicit ByteCodeOutput(int32_t initialCapacity);
    ByteCodeOutput(const ByteCodeOutput&) = delete;
    ByteCodeOutput& operator=(const ByteCodeOutput&) = delete;

    void writeByte(uint32_t b) {
        if (size + 1 > capacity) {
            grow(int64_t(size) + 1);
        }
        data[size++] = uint8_t(b);
    }

    void writeU2(uint32_t v) {
        if (size + 2 > capacity) {
            grow(int64_t(size) + 2);
        }
        data[size] = uint8_t(v >> 8);
        data[size + 1] = uint8_t(v);
        size += 2;
    }

    void writeU4(uint32_t v) {
        if (size + 4 > capacity) {
            grow(int64_t(size) + 4);
        }
        uint8_t* p = data + size;
        p[0] = uint8_t(v >> 24);
        p[1] = uint8_t(v >> 16);
        p[2] = uint8_t(v >> 8);
        p[3] = uint8_t(v);
        size += 4;
    }

    void writeBytes(const void* bytes, int32_t n);

    // Hands the caller the written bytes as a malloc'ed block of exactly the
    // written size (at least one byte); the output is left without a block,
    // as after freeBuffer.
    uint8_t* takeExactBlock();

    void freeBuffer();

private:
    void grow(int64_t needed);
};

}  // namespace tessaform
