// The click's pick, under the name the viewer and its tests include: the
// picker lives in pick/.
#pragma once

#include "pick/pick.h"
