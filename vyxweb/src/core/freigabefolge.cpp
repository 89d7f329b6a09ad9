/*
 * Holds a named database lock for the life of one object: the constructor asks for it, and Release
 * or the destructor gives it back, whichever comes first.
 */
#include "core/freigabefolge.h"

#include "core/logging.h"

namespace vyx {

namespace {
constexpr const char* kLockName = "vyx_einsatz_freigabe";
} // namespace

TFreigabeFolge::TFreigabeFolge(TDBConnection& conn) : FConn(conn) {
    TQuery q(FConn, "SELECT GET_LOCK(:name, 10)");
    q.ParamByName("name").SetString(kLockName);
    q.Open();
    // GET_LOCK yields 1 when granted, 0 after the time-out and NULL on an error.
    FHeld = !q.Eof() && !q.Field(0).IsNull() && q.Field(0).AsLargeInt() == 1;
    if (!FHeld) TryWriteLog("[Freigabe] Sperre der Freigabereihenfolge nicht erhalten, weiter ohne", 3);
}

TFreigabeFolge::~TFreigabeFolge() {
    try {
        Release();
    } catch (...) {
    }
}

void TFreigabeFolge::Release() {
    if (!FHeld) return;
    // Cleared before the query, so that the destructor does not try again when this throws.
    FHeld = false;
    if (FConn.Broken()) return; // the server has given it back with the session
    TQuery q(FConn, "SELECT RELEASE_LOCK(:name)");
    q.ParamByName("name").SetString(kLockName);
    q.Open();
}

} // namespace vyx
