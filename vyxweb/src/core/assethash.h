#pragma once
// The asset hash over the public folder: the version the pages put into their links to public files
// and the entity tag of those files.

#include <string>

namespace vyx {

class Tvyxwebservice;

// 16 lower-case hex characters of one SHA-256 over every file of the folder; empty without folder.
std::string ComputeAssetHash(const std::string& folder);

// Recomputes the service's AssetHash from the folder public (the file version when empty) and logs
// "Asset-Hash: ..."; a start step (19) and the template rebuild call it.
void RefreshAssetHash(Tvyxwebservice& service);
// The current asset hash for request threads (replaced as a whole by RefreshAssetHash).
std::string CurrentAssetHash();
// True while the asset hash is the file version (the public folder was empty or unreadable): it then
// says nothing about a file's content.
bool AssetHashIsFallback();

} // namespace vyx
