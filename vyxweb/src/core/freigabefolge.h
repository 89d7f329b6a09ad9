#pragma once
// The order in which releases of incidents become visible. A client of the API pages the incidents of
// its place by the id of their release rows; an id is only of use for that when no release with a lower
// id is committed after one with a higher id. Whoever writes releases holds this lock from before its
// first statement until after its commit; a reader that pages by release id takes it for the start of
// its statement, so that it never sees a release while one with a lower id is still on the way.

#include "common/db.h"

namespace vyx {

class TFreigabeFolge {
public:
    // Waits for the lock (at most 10 seconds; after that it goes on without it and logs that).
    explicit TFreigabeFolge(TDBConnection& conn);
    ~TFreigabeFolge();
    TFreigabeFolge(const TFreigabeFolge&) = delete;
    TFreigabeFolge& operator=(const TFreigabeFolge&) = delete;
    // Gives the lock back early (after the commit, or once the reader's statement has started).
    void Release();

private:
    TDBConnection& FConn;
    bool FHeld = false;
};

} // namespace vyx
