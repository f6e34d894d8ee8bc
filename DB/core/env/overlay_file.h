// A file read from another one and written to memory: what is written is
// seen by later reads of this handle, and the file underneath stays exactly
// as it was. Read-only opens run the recovery of an interrupted commit on
// one, so that they read the state a read-write open would leave without
// writing a byte.
//
// Writes are kept in whole 4096-byte blocks; a read takes each block from
// memory when it was written or punched, else from the file underneath. A
// punched block costs no memory. The length only grows (Truncate to a
// shorter length fails). Sync does nothing; Lock takes a shared lock on the
// file underneath whatever is asked, since nothing reaches it.
#pragma once

#include <memory>

#include "DB/core/env/env.h"

namespace orvn::env {

std::unique_ptr<RandomAccessFile> NewOverlayFile(std::unique_ptr<RandomAccessFile> base);

}  // namespace orvn::env
