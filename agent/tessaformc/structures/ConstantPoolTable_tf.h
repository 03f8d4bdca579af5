#pragma once

#include <cstdint>

namespace tessaform {

class CPInfo;

// Constant -> pool index, to find an equal constant when one is added. A
// chained table whose entries are recycled through its own free list; keys
// are compared with the looked-up constant's equalsConstant.
class ConstantPoolTable {
public:
    struct Entry {
        CPInfo* key;
        uint32_t value;
        uint32_t hash;     // the key's hashCode, so chains are walked and rehashed without calls
        uint32_t bucket;   // the chain that holds the entry
        Entry* next;       // in its chain
        Entry* freeLink;   // on the free list; while in a chain, the next entry in use
    };

    explicit ConstantPoolTable(float loadFactor = 0.75f);
    ConstantPoolTable(const ConstantPoolTable&) = delete;
    ConstantPoolTable& operator=(const ConstantPoolTable&) = delete;
    ~ConstantPoolTable();

    // Stores key -> index; answers the index an equal key held before, or 0.
    uint32_t put(CPInfo* key, uint32_t index);
    // put for the constants of a pool in index order (null slots passed
    // over), the table grown once for all of them. An equal constant met
    // again is found with its later index, as put leaves it.
    void fill(CPInfo* const* constants, uint32_t count);
    // The index of the first stored key equal to `key`, or -1.
    int64_t find(const CPInfo* key) const;
    // Moves every entry to the free list; bucket count and threshold stay.
    void clear();

    int32_t bucketCount() const { return _bucketCount; }
    int32_t count() const { return _count; }
    int32_t threshold() const { return _threshold; }

private:
    void rehash();
    void link(CPInfo* key, uint32_t index, uint32_t hash);

    Entry** _buckets;
    int32_t _bucketCount;
    int32_t _count;
    int32_t _threshold;
    float _loadFactor;
    Entry** _freeEntries;  // head cell of the free list
    Entry* _inUse;         // every entry in a chain, linked through freeLink
};

}  // namespace tessaform
