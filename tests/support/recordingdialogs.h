/*
 * Stands in for the real dialogs so that a test runs without anyone to click. Each call returns at
 * once: messages, questions, addresses and input prompts are appended to public lists, and answers
 * come from Answer, NextFile and Inputs, which the test sets beforehand.
 */
#pragma once
// Dialogs of a desktop program that record what they were asked and answer as told.

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/gui/dialogs.h"

namespace vyx::test {

class TRecordingDialogs : public gui::TDialogs {
public:
    void ShowError(const std::string& Text) override { Errors.push_back(Text); }
    void ShowInfo(const std::string& Text) override { Infos.push_back(Text); }
    void ShowWarning(const std::string& Text) override { Warnings.push_back(Text); }
    // The unnamed second argument is ignored, so the reply depends on Answer alone.
    bool AskYesNo(const std::string& Text, bool) override {
        Questions.push_back(Text);
        return Answer;
    }
    // The request itself is not recorded; saving and opening both answer with the same NextFile,
    // which stays set for later calls.
    std::string SaveFileName(const std::string&, const std::string&, const std::string&) override {
        return NextFile;
    }
    std::string OpenFileName(const std::string&, const std::string&) override { return NextFile; }
    void OpenUrl(const std::string& Url) override { Opened.push_back(Url); }
    // Answers with the next of `Inputs` (nothing: cancelled).
    std::optional<std::string> InputText(const std::string& Title, const std::string& Prompt,
                                         const std::string& Value) override {
        InputsAsked.push_back(Title + "|" + Prompt + "|" + Value);
        if (Inputs.empty()) return std::nullopt;
        // An entry may itself be empty, which plays a cancel in the middle of a sequence: with
        // "a", nullopt, "b" the second prompt is cancelled and the third gets "b".
        std::optional<std::string> r = Inputs.front();
        Inputs.pop_front();
        return r;
    }
    // Answers with the next of `Inputs` as well.
    std::optional<std::string> InputPassword(const std::string& Title, const std::string& Prompt) override {
        InputsAsked.push_back(Title + "|" + Prompt + "|***");
        if (Inputs.empty()) return std::nullopt;
        std::optional<std::string> r = Inputs.front();
        Inputs.pop_front();
        return r;
    }
    // Forgets what was recorded but keeps the prepared answers: Answer, NextFile and unused Inputs
    // still apply afterwards.
    void Clear() {
        Errors.clear();
        Infos.clear();
        Warnings.clear();
        Questions.clear();
        Opened.clear();
        InputsAsked.clear();
    }

    std::vector<std::string> Errors, Infos, Warnings, Questions, Opened, InputsAsked;
    bool Answer = true;
    std::string NextFile;
    std::deque<std::optional<std::string>> Inputs;
};

} // namespace vyx::test
