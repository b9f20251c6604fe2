#pragma once

// The C library's allocator, set for a long-running agent whose work comes in bursts: the
// inventory reads tens of megabytes of package listings once a day, and the agent then idles on
// a few megabytes for hours.
//
//   int main() { zel::TuneAllocator(); ... }             // before the first thread starts
//   ... build the static report ...; zel::ReleaseFreedMemory();

namespace zel {

// Blocks of 128 KiB and more get mappings of their own, which go back to the system when freed.
// By default glibc raises that threshold after the first such block is freed, up to 32 MiB, and
// from then on big buffers come from the arenas, where what is freed stays resident. Call it once,
// before any thread starts. Threads share one arena instead of up to eight per processor.
void TuneAllocator();

// Returns to the system the pages freed memory left inside the allocator's arenas (the small
// blocks of a burst, scattered between the ones still in use). It walks every arena, so it is
// meant for after a burst, not for every request.
void ReleaseFreedMemory();

}  // namespace zel
