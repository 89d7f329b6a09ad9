/*
 * Runs a function on a worker thread while a local event loop keeps the windows drawing.
 */
#include "common/gui/hintergrund.h"

#include <QApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <atomic>
#include <exception>
#include <thread>

namespace vyx::gui {

void ImHintergrund(const std::function<void()>& f) {
    // Without an application there are no events to process, so `f` runs directly.
    if (!QCoreApplication::instance()) {
        f();
        return;
    }
    std::exception_ptr error;
    std::atomic<bool> fertig{false};
    QEventLoop loop;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    std::thread worker([&] {
        try {
            f();
        } catch (...) {
            error = std::current_exception();
        }
        // Set before the loop is told to quit, so the waiting side finds it true on waking.
        fertig = true;
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    while (!fertig) loop.exec(QEventLoop::ExcludeUserInputEvents);
    // After the join `error` can be read, and the worker no longer uses `loop`.
    worker.join();
    QApplication::restoreOverrideCursor();
    if (error) std::rethrow_exception(error);
}

} // namespace vyx::gui
