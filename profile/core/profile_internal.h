// Internal profile operations on the records (not exported).
#pragma once

#include <cstddef>

#include "tsc_profile.h"

namespace tsl {

// Deep copy of a profile record: the byte copy of the record, then fresh copies of the role
// table, the access-list bytes and the tasks. 0; -2000 for a null pointer or a copy onto
// itself; -2236 / -2285 / -2132 when the role table / access list / tasks cannot be
// allocated. A buffer pointer of the source whose count is 0 is not carried over.
//
// After a failure the destination owns only what was copied before the failure; every
// buffer pointer not yet copied is null (with its count 0), so FreeTSLProfile on the
// destination is safe and never touches the source's buffers.
TSLProfileStatus CopyProfileStructures(const TSLProfile* source, TSLProfile* destination);

// The record's field of a location name (compared without regard to case); null for a name
// that is not one of the seven locations.
char* LocationField(TSLProfile* profile, const char* name);

}  // namespace tsl

namespace tsl::testing {

// The allocator behind the record copies (std::malloc unless replaced); the memory must
// stay releasable with std::free. Returns the previous allocator. For failure injection in
// tests only.
using RecordAllocator = void* (*)(std::size_t);
RecordAllocator SetRecordAllocator(RecordAllocator allocator);

}  // namespace tsl::testing
