#pragma once
// Work that waits (a database, an address that does not answer) runs on a thread of its own, so that the
// window keeps drawing while the caller waits for it. No Qt in this header.

#include <functional>

namespace vyx::gui {

// Runs `f` on another thread and processes the program's events until it ends (input to the windows waits
// meanwhile, so no second click starts the work again); an exception of `f` is raised here. `f` must not
// touch widgets.
void ImHintergrund(const std::function<void()>& f);

} // namespace vyx::gui
