// Results of core operations that can refuse their input.
#pragma once

#include <cstdint>
#include <functional>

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
    invalid_id,
    invalid_dir,
    invalid_num,
    invalid_rand_seed,
    invalid_layer,
    no_stable_step,
    write_failure,
    // Grid files.
    open_failure,
    invalid_version,
    invalid_file,
    // A long operation stopped because the caller asked it to; the caller's
    // check has already recorded why.
    interrupted,
};

// What an operation that counts positions or elements reports: the count
// stands only when status is ok.
struct Counted {
    Status status = Status::ok;
    int64_t count = 0;
};

// A walk's count, or interrupted when the walk did not complete.
inline Counted counted_walk(bool complete, int64_t count)
{
    return {complete ? Status::ok : Status::interrupted, count};
}

// Polled by long operations between units of work; true asks them to stop.
// Call it only on the thread that called the operation: the check may run
// Python code.
using InterruptCheck = std::function<bool()>;

// The text a caller sees for a refused operation.
const char* status_message(Status status);

}  // namespace calvox
