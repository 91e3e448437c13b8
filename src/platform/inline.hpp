// Forced inlining, for per-element pieces that must melt into a loop for it to
// vectorise.
#pragma once

#define CALVOX_INLINE [[gnu::always_inline]] inline
#define CALVOX_LAMBDA_INLINE __attribute__((always_inline))
