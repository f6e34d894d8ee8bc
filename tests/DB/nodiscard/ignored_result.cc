// Compiled, not run: a result an application drops must draw a diagnostic.
// IGNORE selects what is dropped; without it everything is used and the file
// must compile cleanly, which keeps the other cases honest (their only
// diagnostic is the dropped result).
#include "orvn.h"

orvn::util::Error MayFail();
orvn::DB::Result<int> MayFailWithValue();

void Caller() {
#if IGNORE == 1
  MayFail();
#elif IGNORE == 2
  MayFailWithValue();
#else
  (void)MayFail();
  if (auto [v, err] = MayFailWithValue(); err || v == 0) return;
#endif
}
