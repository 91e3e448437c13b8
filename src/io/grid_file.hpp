// The grid file: a whole grid as line-oriented text in a gzip stream. Version 2
// is written; versions 0, 1 and 2 are read.
#pragma once

#include <cstdint>
#include <string>

#include "grid/grid.hpp"

namespace calvox {

// Whether a grid file may hold an element of this type: one of the tables,
// or 0 in a grid without types, whose elements still have it.
inline bool storable_type(int16_t type, int32_t ntype)
{
    return type >= 0 && type < (ntype > 0 ? ntype : 1);
}

// Writes the grid as a version-2 file. comp goes into zlib's open mode as
// "wb<comp>f" (level from its digits, filtered strategy). The text goes to a
// temporary file beside fname that replaces it only once complete, so a
// failure leaves any earlier file of that name as it was.
// Results: ok, open_failure (nothing made), write_failure, interrupted,
// invalid_type (an element's type not storable).
Status write_grid_file(const Grid& grid, const char* fname, int comp, const InterruptCheck& interrupted = {});

// What stopped a read, for the error line.
struct ReadError {
    Status status = Status::ok;
    int version = 0;   // invalid_version: the version asked for
    int64_t line = 0;  // invalid_file: the 1-based line at fault, or the line missing
};

// Fills grid, a fresh empty grid record, from a file of the given version;
// gzip-compressed and plain text are read alike. Counts in the header are
// checked before anything is allocated, and counts that call for more lines
// than the file can hold never reach the allocator. A malformed file is
// refused whole, with the line at fault in error.
// Results: ok, invalid_version, open_failure, invalid_file, no_memory,
// interrupted; on failure the grid may hold arrays for its destructor to free.
Status read_grid_file(const char* fname, int version, Grid& grid, ReadError& error,
                      const InterruptCheck& interrupted = {});

// The lines reported on standard error, line feed included; empty when the
// failure has none.
std::string write_error_line(Status status, const char* fname);
std::string read_error_line(const ReadError& error, const char* fname);

}  // namespace calvox
