/*
 * Validates the counts of a grid, works out the memory it needs, makes its arrays and turns
 * positions into linear indices. Counts go through check_counts and check_ntype first, because
 * grid_bytes and grid_alloc multiply them and narrow the products without testing them again.
 * grid_alloc then compares the total with the process's limits, takes the arrays through
 * allocate_bytes and fills in defaults. The lookups at the end only read the finished record, and
 * report a position outside it as an empty optional.
 */
#include "grid/grid.hpp"

#include "platform/limits.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <limits>

namespace calvox {

namespace {

constexpr int64_t int32_max = std::numeric_limits<int32_t>::max();

template <class T>
void fill_array(const Array<T>& array, int64_t count, T value)
{
    std::fill(array.get(), array.get() + count, value);
}

// Below this the arrays are small enough for ordinary pages.
constexpr size_t huge_page_threshold = size_t{4} << 20;
constexpr size_t huge_page_size = size_t{2} << 20;

// A running interpreter already holds more than this, so a grid this small
// cannot exceed a limit the process lives under; it skips reading the limits.
constexpr uint64_t smallest_limited_grid = uint64_t{1} << 20;

}  // namespace

void* allocate_bytes(size_t bytes)
{
#if defined(MADV_HUGEPAGE)
    if (bytes >= huge_page_threshold) {
        void* memory = nullptr;
        // Starting on a huge-page boundary lets the block be backed by huge pages from its first
        // byte. Memory from posix_memalign may be released with std::free, which Array relies on.
        if (posix_memalign(&memory, huge_page_size, bytes) != 0)
            return nullptr;
        madvise(memory, bytes, MADV_HUGEPAGE);  // only advice: refused, the pages stay ordinary
        return memory;
    }
#endif
    return std::malloc(bytes);
}

const char* status_message(Status status)
{
    // Without a default case a compiler can warn when a new Status has no text here.
    switch (status) {
    case Status::ok: return "ok";
    case Status::no_memory: return "out of memory";
    case Status::invalid_size: return "invalid size";
    case Status::invalid_ntype: return "invalid ntype";
    case Status::invalid_pos: return "invalid pos";
    case Status::invalid_type: return "invalid type";
    case Status::invalid_pair: return "invalid i, j";
    case Status::invalid_i: return "invalid i";
    case Status::invalid_id: return "invalid id";
    case Status::invalid_dir: return "invalid dir";
    case Status::invalid_num: return "invalid num";
    case Status::invalid_rand_seed: return "invalid rand_seed";
    case Status::invalid_layer: return "invalid layer";
    case Status::no_stable_step: return "no stable time step: a conductance or rhoc is negative or not a number";
    case Status::write_failure: return "write failure";
    case Status::open_failure: return "can't open file";
    case Status::invalid_version: return "invalid version";
    case Status::invalid_file: return "invalid file";
    case Status::interrupted: return "interrupted";
    }
    return "unknown error";
}

Status check_counts(int64_t nx, int64_t ny, int64_t nz)
{
    if (nx < 0 || ny < 0 || nz < 0 || nx > int32_max || ny > int32_max || nz > int32_max)
        return Status::invalid_size;
    // This has to come before the product test: 2147483647 x 2147483647 x 0 holds no elements, yet
    // nx*ny alone would get it refused.
    if (nx == 0 || ny == 0 || nz == 0)
        return Status::ok;  // an empty grid, whatever the other counts
    // Each factor is below 2^31, so nx*ny fits in 64 bits; it is multiplied by nz
    // only once it is known to be small.
    const int64_t nxy = nx * ny;
    // 2000 x 1000 x 1000 gives 2000000000 and passes; 2000 x 1100 x 1000 gives 2200000000, above
    // 2147483647, and is refused.
    if (nxy > int32_max || nxy * nz > int32_max)
        return Status::invalid_size;
    return Status::ok;
}

Status check_ntype(int64_t ntype)
{
    // The largest ntype that passes is 46340, whose square is 2147395600; 46341 squared is
    // 2147488281. Zero is allowed.
    if (ntype < 0 || ntype > int32_max || ntype * ntype > int32_max)
        return Status::invalid_ntype;
    return Status::ok;
}

uint64_t grid_bytes(int32_t nx, int32_t ny, int32_t nz, int32_t ntype, int32_t local_coef)
{
    const uint64_t ntot = static_cast<uint64_t>(int64_t{nx} * ny * nz);
    const uint64_t npair = static_cast<uint64_t>(int64_t{ntype} * ntype);
    // 20 bytes for type, update, val and val_new, or 44 with local coefficients. A 100 x 100 x 100
    // grid with two types and no local coefficients needs 20000000 + 4 * 36 + 2 * 8 = 20000160
    // bytes.
    const uint64_t per_element =
        2 * sizeof(int16_t) + 2 * sizeof(double) + (local_coef != 0 ? 3 * sizeof(double) : 0);
    const uint64_t per_pair = 3 * sizeof(int32_t) + 3 * sizeof(double);
    return ntot * per_element + npair * per_pair + static_cast<uint64_t>(ntype) * sizeof(double);
}

bool memory_could_hold(uint64_t bytes)
{
    if (bytes < smallest_limited_grid)
        return bytes <= address_space_limit();
    return bytes <= memory_limit();
}

Status grid_alloc(Grid& grid, int32_t nx, int32_t ny, int32_t nz, int32_t ntype, int32_t local_coef,
                  Defaults defaults)
{
    // Refusing here, before any field is written, leaves the grid as it was passed in.
    if (!memory_could_hold(grid_bytes(nx, ny, nz, ntype, local_coef)))
        return Status::no_memory;
    grid.nx = nx;
    grid.ny = ny;
    grid.nz = nz;
    grid.ntype = ntype;
    std::fill(std::begin(grid.length), std::end(grid.length), 1.0);
    grid.ntot = static_cast<int32_t>(int64_t{nx} * ny * nz);

    const int64_t ntot = grid.ntot;
    const int64_t npair = grid.pair_count();
    grid.type.allocate(ntot);
    grid.update.allocate(ntot);
    grid.val.allocate(ntot);
    grid.val_new.allocate(ntot);
    for (auto& table : grid.inter)
        table.allocate(npair);
    for (auto& table : grid.coef)
        table.allocate(npair);
    grid.rhoc.allocate(ntype);
    // Every allocation is attempted before this one test; whichever succeeded stay owned by the
    // grid.
    bool complete = grid.type && grid.update && grid.val && grid.val_new && grid.rhoc;
    for (int axis = X; axis <= Z; ++axis)
        complete = complete && grid.inter[axis] && grid.coef[axis];
    if (!complete)
        return Status::no_memory;

    const bool write_defaults = defaults == Defaults::write;
    if (write_defaults) {
        fill_array<int16_t>(grid.type, ntot, 0);
        fill_array<int16_t>(grid.update, ntot, 1);
        fill_array(grid.val, ntot, 0.0);
        fill_array(grid.val_new, ntot, 0.0);
        for (int axis = X; axis <= Z; ++axis) {
            fill_array(grid.inter[axis], npair, 0);
            fill_array(grid.coef[axis], npair, 0.0);
        }
    }
    // Filled even for Defaults::left_to_caller: a version 0 file has no rhoc lines, so the reader
    // leaves these values in place.
    fill_array(grid.rhoc, ntype, 1.0);

    if (local_coef != 0) {
        grid.local.allocate(ntot);
        if (!grid.local)
            return Status::no_memory;
        if (write_defaults)
            std::fill(grid.local.get(), grid.local.get() + 3 * ntot, 0.0);
    }

    std::fill(std::begin(grid.bound), std::end(grid.bound), BoundInsulate);
    grid.step = 0;
    // Going through uint32_t keeps the low 32 bits of the time. Grids made within the same second
    // get the same seed.
    grid.rand_seed = static_cast<int32_t>(static_cast<uint32_t>(std::time(nullptr)));
    grid.local_coef = local_coef;
    return Status::ok;
}

// With ntype 0 every element counts as outside, so only a grid without elements passes.
bool types_in_range(const Grid& grid)
{
    // Negative types become large unsigned ones; a loop that only ORs the
    // tests together vectorises.
    const int16_t* type = grid.type.get();
    const uint32_t ntype = static_cast<uint32_t>(grid.ntype);
    uint32_t outside = 0;
    for (int64_t i = 0; i < grid.ntot; ++i)
        outside |= static_cast<uint32_t>(int32_t{type[i]}) >= ntype;
    return outside == 0;
}

// x varies fastest, then y, then z: with nx = 10 and ny = 5, (3, 4, 1) gives (1 * 5 + 4) * 10 + 3
// = 93. Only the final index is tested, so x = 12, y = 0 names the same element as x = 2, y = 1.
std::optional<int32_t> element_index(const Grid& grid, int64_t x, int64_t y, int64_t z)
{
    // Coordinates are 32-bit, so z*ny + y fits in 64 bits; the last product may not.
    int64_t index;
    if (__builtin_mul_overflow(z * grid.ny + y, static_cast<int64_t>(grid.nx), &index))
        return std::nullopt;
    index += x;
    if (index < 0 || index >= grid.ntot)
        return std::nullopt;
    return static_cast<int32_t>(index);
}

std::optional<int32_t> pair_index(const Grid& grid, int64_t i, int64_t j)
{
    // i varies fastest: with three types, pair (1, 2) is at 1 + 3 * 2 = 7, and (2, 1) has its own
    // entry at 5.
    const int64_t position = i + int64_t{grid.ntype} * j;
    if (position < 0 || position >= grid.pair_count())
        return std::nullopt;
    return static_cast<int32_t>(position);
}

}  // namespace calvox
