#pragma once
// The holders moved to GLibBase, where ModelNames can use them too. This name stays only for
// the files that still include it; new code includes "GLibBase/GObjectPtr.h".
#include "GLibBase/GObjectPtr.h"
