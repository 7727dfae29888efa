#pragma once
// How the process's allocator treats large blocks.

namespace tavrik_base {

// Pictures and their encoded frames pass through a session a megabyte or more at a time, and are
// often freed by another thread than the one that made them. By default the C library gives such a
// block back to the system when it is freed and maps fresh pages for the next one, each of them
// zero-filled and faulted in on first touch: for a stream of large frames that costs more than
// copying and sealing them. Called once at start, before any thread, this keeps blocks of up to
// 32 MiB in the heap and gives free memory back only beyond 64 MiB at its end, and has every
// thread allocate from that one heap, so that a block freed by one thread is there for any other.
void keep_large_blocks_for_reuse();

// Gives the free memory that the heap keeps for reuse back to the system. A long-lived program
// that works in spells (an unattended host between sessions) calls it when a spell is over, so
// that the frames of the last one do not stay resident while nothing happens.
void give_back_free_memory();

}  // namespace tavrik_base
