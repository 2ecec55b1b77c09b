// One heap arena for every thread when the process runs under an address-space limit.
#pragma once

// Under a finite RLIMIT_AS, the C library's allocator is kept to one arena. Each thread that
// allocates while another holds the arena's lock otherwise gets an arena of its own, which reserves
// 64 MB of address space: whether it does depends on timing, so a run whose buffers were counted to
// fit the limit could fail now and then. Call before any thread starts.
void KeepOneArenaUnderAddressLimit();
