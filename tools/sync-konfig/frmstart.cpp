/*
 * Shows the two exchange switches and opens their detail pages. PageShow loads both boxes from the
 * settings, a click sends the new state through Schalten to TSyncKonfig at once, and there is no
 * separate save step. The page buttons work through pointers and a callback that are filled in
 * after construction.
 */
#include "tools/sync-konfig/frmstart.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace vyx {

namespace {
// Builds one group and hands the new check box and button back through the reference parameters,
// which is how the constructor fills its member pointers.
QGroupBox* Bereich(QWidget* parent, const QString& title, QCheckBox*& box, const char* boxName,
                   QPushButton*& button, const QString& buttonText, const char* buttonName) {
    auto* group = new QGroupBox(title, parent);
    auto* l = new QVBoxLayout(group);
    box = new QCheckBox(QStringLiteral("Austausch aktiv"), group);
    box->setObjectName(QString::fromUtf8(boxName));
    button = new QPushButton(buttonText, group);
    button->setObjectName(QString::fromUtf8(buttonName));
    l->addWidget(box);
    l->addWidget(button, 0, Qt::AlignLeft);
    return group;
}
} // namespace

Tfrmstart::Tfrmstart(TSyncContext& Context, QWidget* Parent)
    : gui::TPage("Konfiguration VYXsync", Parent), FContext(Context) {
    Body()->addWidget(Bereich(this, QStringLiteral("Austausch Einsatzdaten"), cbEinsatzdaten,
                              "cbEinsatzdaten", btnEinsatz,
                              QStringLiteral("Konfiguration Einsatzaustausch bearbeiten"), "btnEinsatz"));
    Body()->addWidget(Bereich(this, QStringLiteral("Austausch Stammdaten"), cbStammdaten, "cbStammdaten",
                              btnStammdaten, QStringLiteral("Konfiguration Stammdaten bearbeiten"),
                              "btnStammdaten"));
    Body()->addStretch();
    // The clicked signal fires for user action only. With toggled, the setChecked calls in
    // PageShow and Schalten would trigger writes of their own.
    connect(cbEinsatzdaten, &QCheckBox::clicked, this, [this] { Schalten(cbEinsatzdaten, false); });
    connect(cbStammdaten, &QCheckBox::clicked, this, [this] { Schalten(cbStammdaten, true); });
    connect(btnEinsatz, &QPushButton::clicked, this, [this] {
        // Both values are looked up at click time, since they are still empty while the
        // constructor runs; until they are set, the button does nothing.
        if (PageEinsatz && FContext.Zeigen) FContext.Zeigen(PageEinsatz);
    });
    connect(btnStammdaten, &QPushButton::clicked, this, [this] {
        if (PageStammdaten && FContext.Zeigen) FContext.Zeigen(PageStammdaten);
    });
}

void Tfrmstart::PageShow() {
    gui::Guarded(FContext.Dialogs, [this] {
        cbEinsatzdaten->setChecked(FContext.Konfig.EinsatzdatenAktiv());
        cbStammdaten->setChecked(FContext.Konfig.StammdatenAktiv());
    });
}

void Tfrmstart::Schalten(QCheckBox* Box, bool Stammdaten) {
    // Qt has already flipped the box when clicked arrives, so this is the wanted new state and !on
    // is the previous one.
    const bool on = Box->isChecked();
    bool written = false;
    gui::Guarded(FContext.Dialogs, [&] {
        if (Stammdaten)
            FContext.Konfig.SetStammdatenAktiv(on);
        else
            FContext.Konfig.SetEinsatzdatenAktiv(on);
        // Reached only when the setter returned without an exception; this is how the code after
        // the guard tells success from failure.
        written = true;
    });
    // A switch that could not be written shows the file's state again.
    if (!written) Box->setChecked(!on);
}

} // namespace vyx
