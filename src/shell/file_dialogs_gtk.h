#pragma once
// The native file dialogs on GTK (GtkFileChooserNative, which uses the desktop portal where
// there is one). Each dialog runs modally on the main thread; a caller on another thread waits
// until the main thread has its answer.
#include <memory>

#include "platform/file_dialogs.h"

namespace danvelo::shell {

std::shared_ptr<platform::FileDialogs> make_gtk_file_dialogs();

}  // namespace danvelo::shell
