// The allocation-failure hooks (alloc_fail_hooks.cpp): arm the n-th counted allocation to fail.
#pragma once

namespace vtalloc {

// Starts counting from 0; the call numbered n (1, 2, ...) fails; 0 fails none.
void Arm(long n);
// Counted calls since Arm, and how many of them were made to fail (0 or 1).
long Calls();
long Failed();


}  // namespace vtalloc
