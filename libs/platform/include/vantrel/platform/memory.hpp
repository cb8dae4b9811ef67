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

}  // namespace vantrel::platform
