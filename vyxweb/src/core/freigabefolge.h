#pragma once
// One writer of incoming incidents and releases at a time on a database server: two requests that bring
// the same new incident do not both create it. The order of releases does not rest on it: each release
// takes the next value of a counter in its own transaction (FOLGE, core/dbchecks.cpp), which holds
// across servers and cluster nodes, where this lock is only seen by one node.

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
