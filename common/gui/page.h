#pragma once
// A page of a desktop program's content area: created at start, kept for the whole run, shown one at a
// time. Leaving a page runs its close handling, which may keep it shown.

#include <QWidget>
#include <string>

class QLabel;
class QVBoxLayout;

namespace vyx::gui {

class TPage : public QWidget {
public:
    TPage(const std::string& Title, QWidget* Parent = nullptr);
    // The page is shown.
    virtual void PageShow() {}
    // Another page is chosen: false keeps this one.
    virtual bool PageLeave() { return true; }
    // The program ends: false keeps it running.
    virtual bool PageClose() { return true; }
    QVBoxLayout* Body() const { return FBody; }

protected:
    QLabel* Heading(const std::string& Text);

private:
    QVBoxLayout* FBody;
};

QString QStr(const std::string& s);
std::string StdStr(const QString& s);

} // namespace vyx::gui
