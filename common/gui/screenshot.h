#pragma once
// Pictures of a program's windows and pages for looking at them by eye: written only when the environment
// variable VYX_TEST_SCREENSHOTS names a folder.

#include <string>

class QWidget;

namespace vyx::gui {

// Saves `w` as <folder>/<Name>.png; true when a picture was written.
bool SaveScreenshot(QWidget* w, const std::string& Name);

} // namespace vyx::gui
