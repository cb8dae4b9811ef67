#pragma once
// The allocator's policy for this process.

namespace vantrel::platform {

/// Keeps freed memory in the process instead of handing it back to the system at every free:
/// blocks up to 4 MiB come from the heap and up to 32 MiB of freed heap stays mapped. The work
/// here allocates and frees buffers of tens to hundreds of KiB over and over (a document's text
/// and its renderings at every save, a compressor per archive entry); with the default policy
/// each free gives the pages back and the next allocation faults them in again, which costs more
/// than the work itself and holds up the other threads' page faults meanwhile. Process-wide, made
/// once; later calls do nothing.
void keep_freed_memory();

/// Hands the freed memory the allocator still holds back to the system, in every arena and from
/// the middle of the heap as well as its top. For after a piece of work that allocated far more
/// than the process keeps (the first open of a large project reads every document, and the
/// allocator would otherwise hold the pages of that text for the rest of the session). Takes a
/// few milliseconds per hundred MiB held; does nothing where the allocator has no such call.
void release_freed_memory();

}  // namespace vantrel::platform
