// The shell operations pages may call (after the access rules), over GTK.
#pragma once

#include "shell/bridge.h"

namespace tavrine::shell::gtk {

OperationHandler shell_operations();

}  // namespace tavrine::shell::gtk
