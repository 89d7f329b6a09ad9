/*
 * Declares the handler behind the router's "public" row, with the steps of its encoding choice and
 * tagging as separate functions.
 */
#pragma once
// The route /public: static files with precompressed variants, cache headers, entity tags and 304.

#include <string>
#include <string_view>

#include "core/etag.h"
#include "core/mimetype.h"
#include "core/request.h"

namespace vyx {

class Tvyxwebservice;

// ceNone sends the file as stored, without a Content-Encoding header.
enum TContentEncodingKind { ceNone = 0, ceBrotli = 1, ceGzip = 2 };

void HandlePublicFile(TRequestInfo& request, TResponseInfo& response);
double GetQValue(std::string_view entry);
bool AcceptsEncoding(std::string_view acceptEncoding, std::string_view coding);
// Only looks for the two variants; whether path itself exists is not tested.
TContentEncodingKind SelectPrecompressed(const std::string& path, std::string_view acceptEncoding,
                                         std::string& sendPath, bool& hasVariant);
std::string EncodingName(TContentEncodingKind kind);
std::string MakeETag(std::string_view hash, TContentEncodingKind kind);
} // namespace vyx
