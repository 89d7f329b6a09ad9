#pragma once
// The programs' file dialog: Qt's own dialog (the same on every desktop), its dates in German form and its
// columns wide enough for their contents.

#include <QString>
#include <memory>

class QFileDialog;
class QWidget;

namespace vyx::gui {

// A dialog to open a file (`Save` false) or to name one to write (`Save` true) in `Folder`.
std::unique_ptr<QFileDialog> ErzeugeDateiDialog(QWidget* Parent, const QString& Title, const QString& Folder,
                                                const QString& Filter, bool Save);

// Runs the dialog; the chosen file, or empty when cancelled.
QString WaehleDatei(QWidget* Parent, const QString& Title, const QString& Folder, const QString& Filter,
                    bool Save = false, const QString& DefaultSuffix = QString());

} // namespace vyx::gui
