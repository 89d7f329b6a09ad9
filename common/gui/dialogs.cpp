/*
 * Implements the dialog interface with Qt's message boxes, input boxes and the file dialog of
 * WaehleDatei. Texts arrive as UTF-8, are converted for Qt and go back as UTF-8. The calls block
 * until the user has answered, except for OpenUrl, which hands its target to the desktop. Guarded
 * turns an exception into an error box of the same interface.
 */
#include "common/gui/dialogs.h"

#include "common/gui/dateidialog.h"

#include <QDesktopServices>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QUrl>
#include <QWidget>
#include <exception>

namespace vyx::gui {

namespace {
QString Q(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

class TQtDialogs : public TDialogs {
public:
    // Keeps a function and not a window, so the owner is asked for anew for each box and may
    // change between calls.
    explicit TQtDialogs(std::function<QWidget*()> parent) : FParent(std::move(parent)) {}
    void ShowError(const std::string& Text) override {
        QMessageBox::critical(Parent(), QStringLiteral("Fehler"), Q(Text));
    }
    void ShowInfo(const std::string& Text) override {
        QMessageBox::information(Parent(), QStringLiteral("Information"), Q(Text));
    }
    void ShowWarning(const std::string& Text) override {
        QMessageBox::warning(Parent(), QStringLiteral("Warnung"), Q(Text));
    }
    bool AskYesNo(const std::string& Text, bool Warning) override {
        // No is the default button in both forms, so pressing Enter without reading does not agree
        // to anything.
        auto answer = Warning ? QMessageBox::warning(Parent(), QStringLiteral("Warnung"), Q(Text),
                                                     QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
                              : QMessageBox::question(Parent(), QStringLiteral("Frage"), Q(Text),
                                                      QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        return answer == QMessageBox::Yes;
    }
    std::string SaveFileName(const std::string& Title, const std::string& Filter,
                             const std::string& DefaultSuffix) override {
        // No start folder is given. A cancelled dialog gives an empty text, as does the one for
        // opening.
        return WaehleDatei(Parent(), Q(Title), QString(), Q(Filter), true, Q(DefaultSuffix)).toStdString();
    }
    std::string OpenFileName(const std::string& Title, const std::string& Filter) override {
        return WaehleDatei(Parent(), Q(Title), QString(), Q(Filter)).toStdString();
    }
    void OpenUrl(const std::string& Url) override {
        // Only a text with "://" is taken as an address; anything else, such as "/tmp/a.html", is
        // treated as a local path.
        QUrl url = Url.find("://") != std::string::npos ? QUrl(Q(Url)) : QUrl::fromLocalFile(Q(Url));
        QDesktopServices::openUrl(url);
    }

    std::optional<std::string> InputText(const std::string& Title, const std::string& Prompt,
                                         const std::string& Value) override {
        bool ok = false;
        QString text = QInputDialog::getText(Parent(), Q(Title), Q(Prompt), QLineEdit::Normal, Q(Value), &ok);
        // `ok` tells a cancelled box from an empty text that was confirmed, which is returned as
        // an empty string.
        if (!ok) return std::nullopt;
        return text.toStdString();
    }

    std::optional<std::string> InputPassword(const std::string& Title, const std::string& Prompt) override {
        bool ok = false;
        QString text =
            QInputDialog::getText(Parent(), Q(Title), Q(Prompt), QLineEdit::Password, QString(), &ok);
        if (!ok) return std::nullopt;
        return text.toStdString();
    }

private:
    // Without a function the boxes have no owner window.
    QWidget* Parent() const { return FParent ? FParent() : nullptr; }
    std::function<QWidget*()> FParent;
};
} // namespace

std::unique_ptr<TDialogs> CreateQtDialogs(std::function<QWidget*()> Parent) {
    return std::make_unique<TQtDialogs>(std::move(Parent));
}

// Only exceptions derived from std::exception are caught; others pass on to the caller.
void Guarded(TDialogs& Dialogs, const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        Dialogs.ShowError(e.what());
    }
}

} // namespace vyx::gui
