/*
 * Provides the base of a white page: a column layout that starts with a large title and takes
 * further headings below it, plus the conversions between UTF-8 strings and Qt's.
 */
#include "common/gui/page.h"

#include <QLabel>
#include <QVBoxLayout>

namespace vyx::gui {

QString QStr(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

std::string StdStr(const QString& s) {
    return s.toStdString();
}

TPage::TPage(const std::string& Title, QWidget* Parent) : QWidget(Parent) {
    setObjectName(QStr(Title));
    // Without this a child widget would not paint the white set in its palette.
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);
    setPalette(p);
    FBody = new QVBoxLayout(this);
    FBody->setContentsMargins(20, 12, 20, 12);
    auto* title = new QLabel(QStr(Title), this);
    title->setObjectName(QStringLiteral("titel"));
    QFont f = title->font();
    f.setPointSize(f.pointSize() + 6);
    title->setFont(f);
    FBody->addWidget(title);
}

// Appends at the end of the layout, so the order of calls is the order on the page. The page owns
// the label.
QLabel* TPage::Heading(const std::string& Text) {
    auto* l = new QLabel(QStr(Text), this);
    QFont f = l->font();
    f.setBold(true);
    f.setPointSize(f.pointSize() + 2);
    l->setFont(f);
    FBody->addWidget(l);
    return l;
}

} // namespace vyx::gui
