/*
 * Turns a file extension into a content type and a text flag by a linear search through a fixed
 * table. The input is trimmed and lower-cased first, so the table's extensions must be in lower
 * case to be found.
 */
#include "core/mimetype.h"

#include "common/textutil.h"

namespace vyx {

namespace {

struct TMime {
    const char* Ext;
    const char* Type;
    // Set by hand for each row, not derived from the type's prefix: "application/json" and
    // "image/svg+xml" count as text too.
    bool Text;
};
const TMime kMime[] = {
    {".html", "text/html", true},
    {".htm", "text/html", true},
    {".css", "text/css", true},
    {".js", "text/javascript", true},
    {".mjs", "text/javascript", true},
    {".json", "application/json", true},
    {".map", "application/json", true},
    {".webmanifest", "application/manifest+json", true},
    {".xml", "text/xml", true},
    {".svg", "image/svg+xml", true},
    {".txt", "text/plain", true},
    {".csv", "text/csv", true},
    {".ico", "image/x-icon", false},
    {".jpg", "image/jpeg", false},
    {".jpeg", "image/jpeg", false},
    {".png", "image/png", false},
    {".gif", "image/gif", false},
    {".webp", "image/webp", false},
    {".avif", "image/avif", false},
    {".bmp", "image/bmp", false},
    {".woff", "font/woff", false},
    {".woff2", "font/woff2", false},
    {".ttf", "font/ttf", false},
    {".otf", "font/otf", false},
    {".eot", "application/vnd.ms-fontobject", false},
    {".mp3", "audio/mpeg", false},
    {".wav", "audio/wav", false},
    {".ogg", "audio/ogg", false},
    {".mp4", "video/mp4", false},
    {".webm", "video/webm", false},
    {".pdf", "application/pdf", false},
    {".zip", "application/zip", false},
    {".wasm", "application/wasm", false},
};

} // namespace

std::string GetMimeType(std::string_view extension, bool& isText) {
    std::string ext = LowerCase(Trim(extension));
    for (auto& m : kMime) {
        // The whole extension must match, dot included: " .PNG " becomes ".png" and gives
        // "image/png", while "png" falls through to the default.
        if (ext == m.Ext) {
            isText = m.Text;
            return m.Type;
        }
    }
    // Set on this path as well, so the caller's variable has a value after every call.
    isText = false;
    return "application/octet-stream";
}

} // namespace vyx
