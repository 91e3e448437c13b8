// Signals during the solver's team work: Python's handlers run only while no
// member of the team is at work.
#pragma once

#include <cstdint>
#include <functional>

#include "pyshared/grid_layout.hpp"

// A solve of nloop steps under the given interrupt check.
using TeamSolve = std::function<calvox::Status(int32_t nloop, const calvox::InterruptCheck&)>;

// Runs solve for nloop steps (at least one, as the solver counts them) in
// rounds. The team looks between passes only for whether a signal has
// arrived, which runs no Python code; a signal ends the round after the pass
// under way. Its handlers then run on this thread with the team gone (a
// handler may write through a view, even a type outside the tables), and the
// next round takes the steps left, checking the types again before its
// first step. interrupted when a handler raised, with its exception set.
calvox::Status solve_between_signals(calvox::Grid& grid, int32_t nloop, const TeamSolve& solve);
