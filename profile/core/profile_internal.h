// Internal profile operations on the records (not exported).
#pragma once

#include "tsc_profile.h"

namespace tsl {

// Deep copy of a profile record: the byte copy of the record, then fresh copies of the role
// table, the access-list bytes and the tasks. 0, -2000 (a null pointer), or -2236 / -2285 /
// -2132 when the role table / access list / tasks cannot be allocated.
//
// After a failure the destination owns only what was copied before the failure; every
// buffer pointer not yet copied is null (with its count 0), so FreeTSLProfile on the
// destination is safe and never touches the source's buffers.
TSLProfileStatus CopyProfileStructures(const TSLProfile* source, TSLProfile* destination);

}  // namespace tsl
