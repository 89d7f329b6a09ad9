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

} // namespace vyx::test
