// Results of core operations that can refuse their input.
#pragma once

namespace calvox {

enum class Status {
    ok,
    no_memory,
    invalid_size,
    invalid_ntype,
    invalid_pos,
    invalid_type,
    invalid_pair,
    invalid_i,
};

// The text a caller sees for a refused operation.
const char* status_message(Status status);

}  // namespace calvox
