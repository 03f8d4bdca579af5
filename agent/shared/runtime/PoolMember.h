#pragma once

namespace mervolant {

// The free-list link of a pooled object: while the object sits on its class's
// free list, this points at the next free object of the same class. It has no
// meaning while the object is in use. Deliberately not polymorphic.
class PoolMember {
public:
  PoolMember* nextFree = nullptr;
};

} // namespace mervolant
