// libFuzzer harness for the grid file reader: every input is read as a file of
// each version. The reader must refuse or accept it without touching memory it
// does not own, and a grid it accepts must hold only types inside its tables
// and scratch values of 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "grid/grid.hpp"
#include "io/grid_file.hpp"

namespace {

std::string input_path()
{
    const char* dir = std::getenv("FUZZ_TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/calvox-fuzz-" + std::to_string(getpid()) + ".gz";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = input_path();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size)
        std::abort();
    std::fclose(file);

    for (int version = 0; version <= 2; ++version) {
        calvox::Grid grid;
        calvox::ReadError error;
        const calvox::Status status = calvox::read_grid_file(path.c_str(), version, grid, error);
        if (status != calvox::Status::ok)
            continue;
        // A grid without types holds type 0 everywhere.
        const int32_t type_limit = grid.ntype > 0 ? grid.ntype : 1;
        for (int64_t i = 0; i < grid.ntot; ++i) {
            if (grid.type[i] < 0 || grid.type[i] >= type_limit)
                std::abort();
            // The reader writes every field of an element, scratch values included.
            if (grid.val_new[i] != 0.0)
                std::abort();
        }
    }
    return 0;
}
