// The answer to the interface's frontend_ready: the watchers of the enabled
// accounts that are not running yet are started.
#pragma once
#include "spine/app_handle.h"

namespace app {

void frontend_ready(const spine::AppHandle& h);

}  // namespace app
