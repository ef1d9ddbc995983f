// The end-to-end world with the gRPC types its local API calls need: Channel() and Context().
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "tools/e2e/e2e.h"
