// A hint to the operating system about memory the engine is about to fill.
#pragma once

#include <cstddef>

namespace orvn::env {

// Maps the pages of [p, p + n) ready for writing in one system call instead of
// one page fault per 4 KiB page. Call it on freshly allocated memory that is
// about to be written in full, such as a new 16 KiB page image: a bulk load
// builds one per row, and on virtual machines the faults were a large part of
// an insert. It never changes memory contents; where the kernel lacks the
// call it does nothing, and the faults do the work as before.
void PrefaultForWrite(const void* p, size_t n);

}  // namespace orvn::env
