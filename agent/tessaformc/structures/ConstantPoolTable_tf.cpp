#include "tessaformc/structures/ConstantPoolTable_tf.h"

#include "runtime/FatalAssert.h"
#include "tessaformc/structures/CPInfo_tf.h"

namespace tessaform {

namespace {
constexpr int32_t kInitialBuckets = 11;
}

ConstantPoolTable::ConstantPoolTable(float loadFactor)
    : _buckets(new Entry*[kInitialBuckets]()),
      _bucketCount(kInitialBuckets),
      _count(0),
      _threshold(int32_t(float(kInitialBuckets) * loadFactor)),
      _loadFactor(loadFactor),
      _freeEntries(new Entry*(nullptr)),
      _inUse(nullptr) {}

ConstantPoolTable::~ConstantPoolTable() {
    for (int32_t b = 0; b < _bucketCount; ++b) {
        for (Entry* e = _buckets[b]; e != nullptr;) {
            Entry* next = e->next;
            delete e;
            e = next;
        }
    }
    delete[] _buckets;
    for (Entry* e = *_freeEntries; e != nullptr;) {
        Entry* next = e->freeLink;
        delete e;
        e = next;
    }
    delete _freeEntries;
}

uint32_t ConstantPoolTable::put(CPInfo* key, uint32_t index) {
    uint32_t h = uint32_t(key->hashCode());
    uint32_t b = h % uint32_t(_bucketCount);
    for (Entry* e = _buckets[b]; e != nullptr; e = e->next) {
        if (e->hash == h && key->equalsConstant(e->key)) {
            uint32_t old = e->value;
            e->value = index;
            return old;
        }
    }
    if (_threshold >= 1 && _count >= _threshold) {
        rehash();
    }
    link(key, index, h);
    return 0;
}

void ConstantPoolTable::link(CPInfo* key, uint32_t index, uint32_t h) {
    uint32_t b = h % uint32_t(_bucketCount);
    Entry* e = *_freeEntries;
    if (e != nullptr) {
        *_freeEntries = e->freeLink;
    } else {
        e = new Entry;
    }
    e->key = key;
    e->value = index;
    e->hash = h;
    e->bucket = b;
    e->freeLink = _inUse;
    _inUse = e;
    e->next = _buckets[b];
    _buckets[b] = e;
    ++_count;
}

void ConstantPoolTable::fill(CPInfo* const* constants, uint32_t count) {
    while (_threshold >= 1 && uint32_t(_count) + count > uint32_t(_threshold)) {
        rehash();
    }
    // Entries go to the front of their chains: of equal constants the later
    // one is found first, as if put had replaced the earlier one's index.
    for (uint32_t i = 0; i < count; ++i) {
        if (constants[i] != nullptr) {
            link(constants[i], i, uint32_t(constants[i]->hashCode()));
        }
    }
}

int64_t ConstantPoolTable::find(const CPInfo* key) const {
    uint32_t h = uint32_t(key->hashCode());
    for (Entry* e = _buckets[h % uint32_t(_bucketCount)]; e != nullptr; e = e->next) {
        if (e->hash == h && key->equalsConstant(e->key)) {
            return e->value;
        }
    }
    return -1;
}

void ConstantPoolTable::clear() {
    // Only the chains that hold entries are emptied, so a table that once
    // grew for a large pool costs nothing extra for the small ones after it.
    for (Entry* e = _inUse; e != nullptr;) {
        Entry* next = e->freeLink;
        _buckets[e->bucket] = nullptr;
        e->key = nullptr;
        e->freeLink = *_freeEntries;
        *_freeEntries = e;
        e = next;
    }
    _inUse = nullptr;
    _count = 0;
}

void ConstantPoolTable::rehash() {
    MV_ASSERT(_bucketCount < (INT32_MAX - 1) / 2);
    int32_t newCount = 2 * _bucketCount + 1;
    Entry** fresh = new Entry*[size_t(newCount)]();
    for (int32_t b = _bucketCount - 1; b >= 0; --b) {
        for (Entry* e = _buckets[b]; e != nullptr;) {
            Entry* next = e->next;
            uint32_t nb = e->hash % uint32_t(newCount);
            e->bucket = nb;
            e->next = fresh[nb];
            fresh[nb] = e;
            e = next;
        }
    }
    delete[] _buckets;
    _buckets = fresh;
    _bucketCount = newCount;
    _threshold = int32_t(float(newCount) * _loadFactor);
}

}  // namespace tessaform
