#pragma once
// Shared pieces of the configuration program's tests: a VYXServer.ini for the test database and dialogs
// that record what they were asked and answer as told.

#include <deque>
#include <string>
#include <vector>

#include "common/gui/dialogs.h"

namespace vyx::test {

// The [Datenbank] section for the test database (clear password: loading protects it).
std::string ServerIniForTestDB(const std::string& extra = std::string());

class TRecordingDialogs : public gui::TDialogs {
public:
    void ShowError(const std::string& Text) override { Errors.push_back(Text); }
    void ShowInfo(const std::string& Text) override { Infos.push_back(Text); }
    void ShowWarning(const std::string& Text) override { Warnings.push_back(Text); }
    bool AskYesNo(const std::string& Text, bool) override {
        Questions.push_back(Text);
        return Answer;
    }
    std::string SaveFileName(const std::string&, const std::string&, const std::string&) override {
        return NextFile;
    }
    std::string OpenFileName(const std::string&, const std::string&) override { return NextFile; }
    void OpenUrl(const std::string& Url) override { Opened.push_back(Url); }
    void Clear() {
        Errors.clear();
        Infos.clear();
        Warnings.clear();
        Questions.clear();
        Opened.clear();
    }

    std::vector<std::string> Errors, Infos, Warnings, Questions, Opened;
    bool Answer = true;
    std::string NextFile;
};

} // namespace vyx::test
