// Random placement of a type: uniformly over a box, or in a Gaussian cloud
// around the centre of the grid, reproducible from the grid's rand_seed.
#pragma once

#include <cstdint>

#include "grid/box.hpp"
#include "grid/grid.hpp"

namespace calvox {

// The Park–Miller minimal standard generator with Schrage's step. Between
// draws a grid's rand_seed holds the last step value XORed with random_mask.
constexpr int32_t random_mask = 123459876;

// The next step value after g.
int32_t park_miller_step(int32_t g);

// Advances the grid's generator by one step and returns the step value.
int32_t draw_step(Grid& grid);

// A step value scaled to (0, 1] in single precision.
float unit_float(int32_t r);

// A coordinate of an axis of n elements from one step value; n itself for the
// largest step values.
int64_t uniform_coordinate(int32_t r, int32_t n);

// The two values of one Box–Muller transform of the step values b and c, in
// the order they are drawn: the cosine first, the sine kept for the next draw.
struct GaussPair {
    float cosine, sine;
};
GaussPair gauss_pair(int32_t b, int32_t c);

// One standard normal value. Draws come in pairs from the grid's generator;
// the second of a pair waits in one cache shared by every grid and is the next
// value drawn, whichever grid draws it.
float gauss_draw(Grid& grid);

// Whether the generator is stuck: every step value is then 0.
bool generator_stuck(int32_t rand_seed);

// Both placements change num elements of the box (clipped to the grid) to type
// and count them. They refuse, before any draw and without a
// change, a type outside the tables (invalid_type) and a call that can never
// finish (invalid_rand_seed for a stuck generator, else invalid_num); num <= 0
// places nothing. The check is polled between attempts: when it asks to stop,
// they return interrupted with the elements changed so far left changed and
// rand_seed holding the generator's state.
Counted uniform_random(Grid& grid, int16_t type, int32_t num, const Box& box, const InterruptCheck& interrupted);
Counted gauss_random(Grid& grid, int16_t type, int32_t num, double spdis, const Box& box,
                     const InterruptCheck& interrupted);

}  // namespace calvox
