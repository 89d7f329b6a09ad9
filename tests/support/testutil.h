#pragma once
// Small helpers the tests share.

#include <functional>
#include <string>

namespace vyx::test {

// The message of the exception the function raises, or `noError` when it raises none.
std::string ErrorOf(const std::function<void()>& f, const std::string& noError = std::string());
// The integer column N of the first row of a statement on the test database.
int CountRows(const std::string& sql);
// Runs a command through the shell (test tools such as openssl); true when it exits with 0.
bool RunCommand(const std::string& command, std::string* output = nullptr);
// Copies a folder tree.
void CopyTree(const std::string& from, const std::string& to);
// The repository's folder.
std::string SourceDir();
// `text` protected under another machine's key (a settings file written on another computer).
std::string ProtectedElsewhere(const std::string& text);

// Date-times ahead of now as the server bounds them: the days ahead and the end of the refusal of a time
// that records what happened and of one that plans ahead (empty: stored).
struct TZukunftsFall {
    int Tage;
    const char* Erfasst;
    const char* Geplant;
};
inline constexpr TZukunftsFall kZukunftsFaelle[] = {
    {2, " liegt mehr als einen Tag in der Zukunft", ""},
    {30, " liegt mehr als einen Tag in der Zukunft", ""},
    {3640, " liegt mehr als einen Tag in der Zukunft", ""},
    {3660, " liegt mehr als einen Tag in der Zukunft", " liegt mehr als zehn Jahre in der Zukunft"},
};

} // namespace vyx::test
