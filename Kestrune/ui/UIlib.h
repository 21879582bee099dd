#pragma once

// The window layer in one include: controls, skin builder, windows, the
// window-message queue and the backend interface.
#include "Kestrune/ui/UIBackend.h"
#include "Kestrune/ui/UIBase.h"
#include "Kestrune/ui/UIContainer.h"
#include "Kestrune/ui/UIControl.h"
#include "Kestrune/ui/UIDlgBuilder.h"
#include "Kestrune/ui/UIManager.h"
#include "Kestrune/ui/UIMessageQueue.h"
#include "Kestrune/ui/UIWindow.h"
