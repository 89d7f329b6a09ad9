#pragma once
// A fake systemctl in a temporary folder: records its arguments, answers `show` from one state file per
// unit, and `start` / `stop` change that file. Put first on PATH with UseOnPath.

#include <string>
#include <vector>

#include "support/testenv.h"

namespace vyx::test {

class TFakeSystemctl {
public:
    TFakeSystemctl();
    ~TFakeSystemctl();
    // The program's path.
    std::string Program() const { return FDir.File("bin/systemctl"); }
    // Installs (or changes) a unit: its state and folder; `execStart` empty gives <folder>/<name>.
    void Install(const std::string& service, bool running, const std::string& workingDirectory,
                 const std::string& execStartPath = std::string());
    void Remove(const std::string& service);
    // start and stop fail with exit code 4 and an error text.
    void SetFailing(bool failing);
    // show fails as on a computer without systemd (exit code 1, the bus error on stderr).
    void SetShowFailing(bool failing);
    // show answers only after this long (0: at once), as a busy systemd does.
    void SetShowDelay(int milliseconds);
    // The shows that began and did not end (one ended from outside stays), and the most that ran at once.
    int ShowsRunning() const;
    int ShowsEnded() const; // shows that ran to their end
    int MostShowsAtOnce() const;
    // Every call's arguments, one line per call ("show ...", "start --no-block X.service").
    std::vector<std::string> Calls() const;
    void ClearCalls();
    // PATH with the fake's folder first, for the object's lifetime.
    void UseOnPath();

private:
    TTempDir FDir;
    std::string FOldPath;
    bool FPathSet = false;
};

} // namespace vyx::test
