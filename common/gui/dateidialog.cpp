/*
 * Builds Qt's own file dialog, sets it up for opening or saving, and puts a proxy model between
 * the file system and the view to change how dates read. WaehleDatei runs such a dialog and
 * returns the choice.
 */
#include "common/gui/dateidialog.h"

#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QTreeView>

namespace vyx::gui {

namespace {
// Shows the modification date as "dd.MM.yyyy hh:mm" whatever the process's locale.
class TDeutscheDaten : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;
    QVariant data(const QModelIndex& index, int role) const override {
        // Column 3 of QFileSystemModel is the modification date. Only its displayed text is
        // replaced; other roles and columns pass through.
        if (role == Qt::DisplayRole && index.column() == 3) {
            if (auto* fs = qobject_cast<QFileSystemModel*>(sourceModel()))
                return QLocale(QLocale::German, QLocale::Germany)
                    .toString(fs->lastModified(mapToSource(index)), QStringLiteral("dd.MM.yyyy HH:mm"));
        }
        return QIdentityProxyModel::data(index, role);
    }
};
} // namespace

std::unique_ptr<QFileDialog> ErzeugeDateiDialog(QWidget* Parent, const QString& Title, const QString& Folder,
                                                const QString& Filter, bool Save) {
    auto d = std::make_unique<QFileDialog>(Parent, Title, Folder, Filter);
    // The proxy model and the tree view below exist only in Qt's own dialog, not in the desktop's.
    d->setOption(QFileDialog::DontUseNativeDialog);
    d->setAcceptMode(Save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    d->setFileMode(Save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    d->setViewMode(QFileDialog::Detail);
    // The dialog is the proxy's parent and deletes it.
    d->setProxyModel(new TDeutscheDaten(d.get()));
    d->resize(860, 520);
    if (auto* tree = d->findChild<QTreeView*>()) {
        QHeaderView* h = tree->header();
        // Otherwise the last column would take the spare width meant for the name in column 0.
        h->setStretchLastSection(false);
        h->setSectionResizeMode(0, QHeaderView::Stretch);
        for (int c = 1; c < h->count(); ++c) h->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    }
    return d;
}

QString WaehleDatei(QWidget* Parent, const QString& Title, const QString& Folder, const QString& Filter,
                    bool Save, const QString& DefaultSuffix) {
    auto d = ErzeugeDateiDialog(Parent, Title, Folder, Filter, Save);
    // The suffix is added to a typed name that has none.
    if (!DefaultSuffix.isEmpty()) d->setDefaultSuffix(DefaultSuffix);
    if (d->exec() != QDialog::Accepted || d->selectedFiles().isEmpty()) return QString();
    return d->selectedFiles().first();
}

} // namespace vyx::gui
