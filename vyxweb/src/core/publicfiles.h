#pragma once
// The route /public: static files with precompressed variants, cache headers, entity tags and 304,
// and the asset hash over the public folder.

#include <string>
#include <string_view>

#include "core/request.h"

namespace vyx {

class Tvyxwebservice;

enum TContentEncodingKind { ceNone = 0, ceBrotli = 1, ceGzip = 2 };

void HandlePublicFile(TRequestInfo& request, TResponseInfo& response);
std::string GetMimeType(std::string_view extension, bool& isText);
double GetQValue(std::string_view entry);
bool AcceptsEncoding(std::string_view acceptEncoding, std::string_view coding);
TContentEncodingKind SelectPrecompressed(const std::string& path, std::string_view acceptEncoding,
                                         std::string& sendPath, bool& hasVariant);
std::string EncodingName(TContentEncodingKind kind);
std::string MakeETag(std::string_view hash, TContentEncodingKind kind);
bool IfNoneMatchMatches(std::string_view ifNoneMatch, std::string_view etag);
// 16 lower-case hex characters of one SHA-256 over every file of the folder; empty without folder.
std::string ComputeAssetHash(const std::string& folder);

// Recomputes the service's AssetHash from the folder public (the file version when empty) and logs
// "Asset-Hash: ..."; a start step (19) and the template rebuild call it.
void RefreshAssetHash(Tvyxwebservice& service);
// The current asset hash for request threads (replaced as a whole by RefreshAssetHash).
std::string CurrentAssetHash();

} // namespace vyx
