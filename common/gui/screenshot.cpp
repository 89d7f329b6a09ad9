/*
 * Has the widget paint itself into an off-screen pixmap and lets Qt encode that as PNG, creating
 * the target folder beforehand.
 */
#include "common/gui/screenshot.h"

#include <QPixmap>
#include <QWidget>
#include <cstdlib>

#include "common/fileutil.h"

namespace vyx::gui {

bool SaveScreenshot(QWidget* w, const std::string& Name) {
    const char* folder = std::getenv("VYX_TEST_SCREENSHOTS");
    if (!w || !folder || !*folder) return false;
    ForceDirectories(folder);
    return w->grab().save(QString::fromStdString(std::string(folder) + "/" + Name + ".png"));
}

} // namespace vyx::gui
