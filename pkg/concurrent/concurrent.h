// The concurrency runtime: channels and select, tasks, contexts and the injectable clock.
#pragma once

#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/context.h"
#include "pkg/concurrent/go.h"
