// The grid record: counts, element arrays, per-type-pair tables and settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "grid/status.hpp"

namespace calvox {

enum Axis : int { X = 0, Y = 1, Z = 2 };

constexpr int32_t BoundInsulate = 0;
constexpr int32_t BoundPeriodic = 1;
constexpr int32_t InterCond = 0;
constexpr int32_t InterTrans = 1;

// Memory for an array, released with std::free; null when it cannot be had.
// Large arrays are placed on huge pages where the system offers them: a sweep
// over a grid then needs far fewer address translations.
void* allocate_bytes(size_t bytes);

// An owned heap array. It holds a single pointer so that the grid record stays
// standard-layout: the Python member table addresses its fields by offset.
template <class T>
class Array {
public:
    Array() = default;
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    ~Array() { std::free(data_); }

    // Leaves the array absent when the memory cannot be had.
    void allocate(int64_t count)
    {
        std::free(data_);
        data_ = static_cast<T*>(allocate_bytes(static_cast<size_t>(count > 0 ? count : 1) * sizeof(T)));
    }
    explicit operator bool() const { return data_ != nullptr; }
    T* get() const { return data_; }
    T& operator[](int64_t i) const { return data_[i]; }

private:
    T* data_ = nullptr;
};

// The local coefficients cx, cy, cz: one block of three arrays of `count`
// doubles, so that all three can be seen together as one array.
class LocalCoefs {
public:
    // One axis' coefficients, used like an Array of its own.
    class AxisCoefs {
    public:
        explicit AxisCoefs(double* data) : data_(data) {}
        explicit operator bool() const { return data_ != nullptr; }
        double* get() const { return data_; }
        double& operator[](int64_t i) const { return data_[i]; }

    private:
        double* data_;
    };

    void allocate(int64_t count)
    {
        block_.allocate(3 * count);
        count_ = count;
    }
    explicit operator bool() const { return static_cast<bool>(block_); }
    double* get() const { return block_.get(); }
    AxisCoefs operator[](int axis) const { return AxisCoefs(block_ ? block_.get() + axis * count_ : nullptr); }

private:
    Array<double> block_;
    int64_t count_ = 0;
};

struct Grid {
    int32_t nx = 0, ny = 0, nz = 0;
    double length[3] = {0.0, 0.0, 0.0};  // ex, ey, ez
    int32_t ntot = 0;
    int32_t ntype = 0;
    Array<int16_t> type;
    Array<int16_t> update;
    Array<double> val;
    Array<double> val_new;
    LocalCoefs local;         // cx, cy, cz: only in local-coefficient mode
    Array<int32_t> inter[3];  // inter_x, inter_y, inter_z
    Array<double> coef[3];    // coef_x, coef_y, coef_z
    Array<double> rhoc;
    int32_t bound[6] = {0, 0, 0, 0, 0, 0};  // xl, yl, zl, xu, yu, zu
    int32_t step = 0;
    int32_t rand_seed = 0;
    int32_t local_coef = 0;

    int32_t size(int axis) const { return axis == X ? nx : axis == Y ? ny : nz; }
    int32_t pair_count() const { return ntype * ntype; }
    bool has_local_coef() const { return local_coef != 0; }
};

// Whether every element's type lies in 0 … ntype-1: the condition for
// looking any element's type up in the tables.
bool types_in_range(const Grid& grid);

// Counts a grid may be made with; the products must fit a signed 32-bit integer.
Status check_counts(int64_t nx, int64_t ny, int64_t nz);
Status check_ntype(int64_t ntype);

// Bytes of every array a grid of these counts holds.
uint64_t grid_bytes(int32_t nx, int32_t ny, int32_t nz, int32_t ntype, int32_t local_coef);

// Whether a process could ever hold that many more bytes: false when they
// exceed physical memory and swap, the memory limit of the process's control
// group or of one of its ancestors, or the address-space limit. Memory that
// can never be had is refused here: under overcommit the allocation itself
// would succeed and the first touch of the pages would bring the
// out-of-memory killer instead of an error.
bool memory_could_hold(uint64_t bytes);

// Whether grid_alloc writes the defaults of the element arrays and pair
// tables. A caller that writes every one of their entries itself leaves them
// unwritten, so that their pages are only touched as it fills them.
enum class Defaults { write, left_to_caller };

// Makes every array and sets the defaults. The counts must have passed the
// checks above. On failure the arrays made so far stay for the destructor.
Status grid_alloc(Grid& grid, int32_t nx, int32_t ny, int32_t nz, int32_t ntype, int32_t local_coef,
                  Defaults defaults = Defaults::write);

// Linear index of a position, formed without overflow; empty when the
// position fails the position test (0 <= index < ntot).
std::optional<int32_t> element_index(const Grid& grid, int64_t x, int64_t y, int64_t z);

// Position of the ordered type pair (i, j), or empty when outside the tables.
std::optional<int32_t> pair_index(const Grid& grid, int64_t i, int64_t j);

}  // namespace calvox
