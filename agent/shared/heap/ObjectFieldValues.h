#pragma once

// Command 68: the current field values of objects that the front end knows
// by their tags (the object ids of a heap dump): the static fields of a
// class, the instance fields of an object, the elements of an array.

namespace mervolant {

class DataReader;
class DataWriter;
class ProfilingSession;

// Payload: int n, n entries (long tag, int kind, raw class-record id); kind
// 1 the statics of the class (its class object's tag stands for the tag),
// 2 the instance fields of an object of the class, 3 to 11 an array of that
// type code. Answer: int found, then per object found int position in the
// request, int kind, raw class id and the values; int 0 when the objects
// cannot be had. Entries whose class id names no class record, or whose
// object is no instance of the class (no array of the type), are left out
// like objects that no longer exist; of two entries for one tag the first
// counts.
void handleObjectFieldValuesRequest(ProfilingSession* session, DataWriter* writer, DataReader* reader);

} // namespace mervolant
