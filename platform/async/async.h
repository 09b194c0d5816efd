// Korvik's asynchronous runtime in one include: runtime and tasks, time,
// select, channels and waiting primitives.
#pragma once

#include "platform/async/channel.h"
#include "platform/async/runtime.h"
#include "platform/async/select.h"
#include "platform/async/sync.h"
#include "platform/async/task.h"
#include "platform/async/time.h"
