/*
 * Lists the files of a folder tree and renders a page file for a GET request that is put together
 * in memory from name and value pairs.
 */
#include "pages/templatetest.h"

#include <algorithm>
#include <stdexcept>

#include "common/fileutil.h"
#include "core/logging.h"
#include "core/pages/pagerender.h"

namespace vyx::test {

namespace {
// Directories are only walked, not recorded, so an empty one leaves no trace in the list.
void ListInto(const std::string& base, const std::string& rel, std::vector<std::string>& out) {
    for (const auto& e : ListDirectory(rel.empty() ? base : base + "/" + rel)) {
        std::string r = rel.empty() ? e.Name : rel + "/" + e.Name;
        if (e.IsDir)
            ListInto(base, r, out);
        else
            out.push_back(r);
    }
}
} // namespace

std::vector<std::string> ListTree(const std::string& folder) {
    std::vector<std::string> out;
    // A missing folder gives the same empty list as an empty one.
    if (DirectoryExists(folder)) ListInto(folder, "", out);
    std::sort(out.begin(), out.end());
    return out;
}

std::string FixtureDir(const std::string& name) {
    return SourceDir() + "/tests/pages/fixtures/" + name;
}

std::string RenderGet(const std::string& file, const std::vector<TNameValue>& params, TSession* session) {
    TRequestInfo request;
    request.Command = "GET";
    for (auto& p : params) request.Params.Add(p.Name, p.Value);
    return RenderPage(file, request, session);
}

} // namespace vyx::test
