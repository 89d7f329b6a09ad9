#pragma once
// The message boxes, file dialogs and shell opening of a desktop program behind one interface, so that
// tests answer them. No Qt in this header.

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace vyx::gui {

class TDialogs {
public:
    virtual ~TDialogs() = default;
    // The program's default error box.
    virtual void ShowError(const std::string& Text) = 0;
    virtual void ShowInfo(const std::string& Text) = 0;
    virtual void ShowWarning(const std::string& Text) = 0;
    virtual bool AskYesNo(const std::string& Text, bool Warning) = 0;
    // Filter in Qt's form ("SQL-Datei (*.sql);;Alle Dateien (*)"); empty when cancelled.
    virtual std::string SaveFileName(const std::string& Title, const std::string& Filter,
                                     const std::string& DefaultSuffix) = 0;
    virtual std::string OpenFileName(const std::string& Title, const std::string& Filter) = 0;
    // A web address, or a local file or folder, with the desktop's viewer.
    virtual void OpenUrl(const std::string& Url) = 0;
    // An input box showing `Value`: the text confirmed, or nothing when cancelled.
    virtual std::optional<std::string> InputText(const std::string& Title, const std::string& Prompt,
                                                 const std::string& Value) {
        return std::nullopt;
    }
    // A masked input box for a password: the text confirmed, or nothing when cancelled.
    virtual std::optional<std::string> InputPassword(const std::string& Title, const std::string& Prompt) {
        return std::nullopt;
    }
};

// Qt's boxes and dialogs with `Parent` (may be null) as owner window.
std::unique_ptr<TDialogs> CreateQtDialogs(std::function<QWidget*()> Parent);

// Runs `f`; an exception is shown in the default error box.
void Guarded(TDialogs& Dialogs, const std::function<void()>& f);

} // namespace vyx::gui
