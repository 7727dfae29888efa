#pragma once
// How the process's allocator treats large blocks.

namespace tavrik_base {

// Pictures and their encoded frames pass through a session a megabyte or more at a time, and are
// often freed by another thread than the one that made them. By default the C library gives such a
// block back to the system when it is freed and maps fresh pages for the next one, each of them
// zero-filled and faulted in on first touch: for a stream of large frames that costs more than
// copying and sealing them. Called once at start, before any thread, this keeps blocks of up to
// 32 MiB in the heap and gives free memory back only beyond 64 MiB at its end.
void keep_large_blocks_for_reuse();

}  // namespace tavrik_base
