#pragma once
// What the desktop programs' page tests share (header only: linked by the Qt test binaries alone): one
// QApplication from the first page test to the end of the run, typing, and screenshots.

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "common/gui/screenshot.h"

namespace vyx::test {

// The application ends with the test run (not in static destruction, which a real X connection does
// not survive). Without a platform given, the pages draw offscreen.
class TQtEnvironment : public ::testing::Environment {
public:
    QApplication& App() {
        if (!FApp) {
            setenv("QT_QPA_PLATFORM", "offscreen", 0);
            FApp = std::make_unique<QApplication>(FArgc, FArgv);
        }
        return *FApp;
    }
    void TearDown() override { FApp.reset(); }

private:
    int FArgc = 1;
    char FName[16] = "test_desktop";
    char* FArgv[2] = {FName, nullptr};
    std::unique_ptr<QApplication> FApp;
};

inline TQtEnvironment* const gQtEnvironment =
    static_cast<TQtEnvironment*>(::testing::AddGlobalTestEnvironment(new TQtEnvironment));

inline QApplication& QtApp() {
    return gQtEnvironment->App();
}

// Types text one key event per character (umlauts included, which QTest::keyClicks cannot).
inline void TypeText(QWidget* w, const QString& text) {
    w->setFocus();
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(w, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(w, &release);
    }
}

// A screenshot named after the platform (offscreen or xcb), when VYX_TEST_SCREENSHOTS is set.
inline void Shot(QWidget* w, const std::string& name) {
    gui::SaveScreenshot(w, name + "_" + QApplication::platformName().toStdString());
}

} // namespace vyx::test
