#include "tessaformc/io/ByteCodeOutput_tf.h"

#include <cstdlib>
#include <cstring>

#include "runtime/FatalAssert.h"

namespace tessaform {

ByteCodeOutput::ByteCodeOutput() : ByteCodeOutput(kInitialCapacity) {}

ByteCodeOutput::ByteCodeOutput(int32_t initialCapacity)
    : data(nullptr), capacity(initialCapacity > 0 ? initialCapacity : 1), size(0) {
    data = static_cast<uint8_t*>(std::malloc(size_t(capacity)));
    MV_ASSERT_NOT_NULL(data);
}

void ByteCodeOutput::writeBytes(const void* bytes, int32_t n) {
    if (n <= 0) {
        return;
    }
    if (int64_t(size) + n > capacity) {
        grow(int64_t(size) + n);
    }
    std::memcpy(data + size, bytes, size_t(n));
    size += n;
}

uint8_t* ByteCodeOutput::takeExactBlock() {
    // Shrinking keeps the bytes where they are: no copy.
    uint8_t* block = static_cast<uint8_t*>(std::realloc(data, size_t(size > 0 ? size : 1)));
    MV_ASSERT_NOT_NULL(block);
    data = nullptr;
    capacity = 0;
    size = 0;
    return block;
}

void ByteCodeOutput::freeBuffer() {
    std::free(data);
    data = nullptr;
    capacity = 0;
    size = 0;
}

void ByteCodeOutput::grow(int64_t needed) {
    // A class file is limited far below 2 GB; a larger output is a broken invariant.
    MV_ASSERT(needed <= INT32_MAX);
    int64_t doubled = int64_t(capacity) * 2;
    int64_t newCapacity = doubled > needed ? doubled : needed;
    if (newCapacity > INT32_MAX) {
        newCapacity = INT32_MAX;
    }
    uint8_t* block = static_cast<uint8_t*>(std::malloc(size_t(newCapacity)));
    MV_ASSERT_NOT_NULL(block);
    if (size > 0) {
        std::memcpy(block, data, size_t(size));
    }
    std::free(data);
    data = block;
    capacity = int32_t(newCapacity);
}

}  // namespace tessaform
