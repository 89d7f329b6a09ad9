#pragma once
// The route /tiles: picture tiles of registered map and overlay folders.

#include <cstdint>
#include <string>

#include "core/request.h"

namespace vyx {

class TSession;

struct TTileQuelle {
    std::string Basispfad; // full path with trailing "/"
    bool Vorhanden = false;
    uint32_t Zeitstempel = 0;
};

// Process-wide cache of tile sources (key art#id), each entry valid for 120000 ms; at most 1024 entries.
class TTileQuellenCache {
public:
    static TTileQuelle Get(const std::string& AArt, int AID);
    // What Get gives, held by this thread until its next call (no copy while the entry is unchanged).
    static const TTileQuelle& GetForThread(const std::string& AArt, int AID);
    // The entry is there and stays valid for at least another second (no database needed).
    static bool Fresh(const std::string& AArt, int AID);
    static void Clear();
    static size_t Count();
    // Millisecond tick count used for the entries' age (tests replace it; empty restores the clock).
    static void SetTickSource(uint32_t (*source)());
};

enum class TTileResolve { Found, ZoomFolderOnly, Nothing };

TTileQuelle LoadTileQuelle(const std::string& art, int id);
bool ParseTilePath(const std::string& path, std::string& art, int& id, int& z, int& x, int& y);
std::string TileRelativePath(int z, int x, int y);
void AppendTileRelativePath(std::string& path, int z, int x, int y);
TTileResolve ResolveTileFile(const std::string& basis, int z, int x, int y, std::string& file);
// The 1 x 1 transparent PNG.
const std::string& EmptyTilePNG();

void HandleTiles(TRequestInfo& request, TResponseInfo& response, TSession* session);
// HandleTiles answers the request without the database: its path is no tile path, or its source is
// cached.
bool TileNeedsNoDatabase(const TRequestInfo& request);

} // namespace vyx
