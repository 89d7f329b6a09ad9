/*
 * Turns exceptions, query results and shell commands into plain values a test can compare, and
 * prepares folder copies and text protected under a foreign machine key.
 */
#include "support/testutil.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "common/db.h"
#include "common/dpapi.h"
#include "common/fileutil.h"
#include "common/version.h"
#include "support/testdb.h"

namespace vyx::test {

std::string ErrorOf(const std::function<void()>& f, const std::string& noError) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return noError;
}

int CountRows(const std::string& sql) {
    auto conn = TestConnection();
    TQuery q(*conn, sql);
    q.Open();
    return q.FieldByName("N").AsInteger();
}

bool RunCommand(const std::string& command, std::string* output) {
    FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!p) return false;
    char buf[4096];
    size_t n;
    std::string out;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose returns the shell's wait status, which is 0 only after a normal exit with code 0; the
    // output is handed over in the failing case too.
    int rc = ::pclose(p);
    if (output) *output = out;
    return rc == 0;
}

void CopyTree(const std::string& from, const std::string& to) {
    ForceDirectories(to);
    for (const auto& e : ListDirectory(from)) {
        std::string s = from + "/" + e.Name, d = to + "/" + e.Name;
        if (e.IsDir) {
            CopyTree(s, d);
        } else {
            // Each file passes through memory whole. The first one that fails raises, and what was
            // copied before it stays in the target.
            std::string data;
            if (!ReadFileBytes(s, data) || !WriteFileBytes(d, data))
                throw std::runtime_error("Kopieren fehlgeschlagen: " + s);
        }
    }
}

std::string SourceDir() {
    return VYX_SOURCE_DIR;
}

std::string ProtectedElsewhere(const std::string& text) {
    const char* own = std::getenv("VYX_MACHINE_KEY");
    // Copied because the pointer from getenv may become invalid at the setenv below; `own` itself
    // serves afterwards only as the flag whether the variable was set.
    const std::string ownKey = own ? own : "";
    const std::string other = MachineKeyPath() + ".anderer-rechner";
    setenv("VYX_MACHINE_KEY", other.c_str(), 1);
    std::string blob;
    try {
        blob = DPAPIProtect(text);
    } catch (...) {
        // The variable counts for the whole process, so it is put back, or removed if it was
        // unset, before the exception travels on.
        own ? setenv("VYX_MACHINE_KEY", ownKey.c_str(), 1) : unsetenv("VYX_MACHINE_KEY");
        throw;
    }
    own ? setenv("VYX_MACHINE_KEY", ownKey.c_str(), 1) : unsetenv("VYX_MACHINE_KEY");
    return blob;
}

} // namespace vyx::test
