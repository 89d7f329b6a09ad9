#pragma once

#include "support/testutil.h"
// Helpers of the template tests: a log file for the process, fixture trees copied into program folders.

#include <memory>
#include <string>
#include <vector>

#include "common/logfile.h"
#include "core/request.h"
#include "support/capturedlog.h"
#include "support/testenv.h"

namespace vyx {
class TSession;
}

namespace vyx::test {

// Relative paths of all files below a folder, sorted.
std::vector<std::string> ListTree(const std::string& folder);

std::string FixtureDir(const std::string& name);

// The page file rendered for a GET request with these parameters.
std::string RenderGet(const std::string& file, const std::vector<TNameValue>& params, TSession* session);

} // namespace vyx::test
