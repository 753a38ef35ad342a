// The resource bundle compiled into the installer.
#pragma once

#include "installer.h"

namespace tolvik {

Bundle embeddedBundle();

}  // namespace tolvik
