// The operating-system record sent with feedback, activity reports and the user agent.
#pragma once

#include "feedback/feedback.pb.h"

namespace qorsa::ostype {

// OS from uname's system name ("Linux"), Version its release, Arch "amd64"; never fails.
OsInfo OSTypeAsProto();

}  // namespace qorsa::ostype
