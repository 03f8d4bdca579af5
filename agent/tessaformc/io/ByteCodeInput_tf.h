#pragma once

#include <cstdint>

namespace tessaform {

// Big-endian cursor over class-file bytes. Reading past the end yields 0xFF
// bytes without moving; views and skips may move the position past the end,
// after which every read yields 0xFF. The caller fills the three fields.
struct ByteCodeInput {
    const uint8_t* data;
    int32_t position;
    int32_t length;

    uint32_t readU1() {
        if (position < length) {
            return data[position++];
        }
        return 0xFF;
    }

    uint32_t readU2() {
        if (position >= 0 && position + 2 <= length) {
            uint32_t v = (uint32_t(data[position]) << 8) | data[position + 1];
            position += 2;
            return v;
        }
        uint32_t b0 = readU1();
        uint32_t b1 = readU1();
        return (b0 << 8) + b1;
    }

    uint32_t readU4() {
        if (position >= 0 && position + 4 <= length) {
            const uint8_t* p = data + position;
            position += 4;
            return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        }
        uint32_t v = readU1() << 24;
        v |= readU1() << 16;
        v |= readU1() << 8;
        return v | readU1();
    }

    // A view of the next u2-length bytes; nothing is copied. The position moves
    // by the length even when that runs past the end: check fits() afterwards.
    void readUtf8(const uint8_t** bytes, int32_t* len) {
        int32_t n = int32_t(readU2());
        *bytes = data + position;
        *len = n;
        int64_t next = int64_t(position) + n;
        position = next > INT32_MAX ? INT32_MAX : int32_t(next);
    }

    // Moves past one byte only while bytes are left.
    void skipByte() {
        if (position < length) {
            ++position;
        }
    }

    // Skips n bytes, unbounded: fits() tells whether the input ran out.
    void skip(int64_t n) { position = clampPosition(int64_t(position) + n); }

    // True when at least n more bytes can be read.
    bool has(int64_t n) const { return position >= 0 && int64_t(position) + n <= int64_t(length); }

    // True while the position has not been moved past the end.
    bool fits() const { return position >= 0 && position <= length; }

    int32_t remaining() const { return position < length ? length - position : 0; }

private:
    // Keeps a far skip from wrapping the 32-bit position: a skip beyond the end
    // leaves the position one past the end, which fits() reports.
    int32_t clampPosition(int64_t p) const {
        if (p > int64_t(length)) {
            return length == INT32_MAX ? INT32_MAX : length + 1;
        }
        if (p < 0) {
            return -1;
        }
        return int32_t(p);
    }
};

}  // namespace tessaform
