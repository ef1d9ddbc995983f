#include "pkg/system/ostype/ostype.h"

#include <sys/utsname.h>

namespace qorsa::ostype {

OsInfo OSTypeAsProto() {
  OsInfo info;
  info.set_arch("amd64");
  utsname u{};
  // Read from the kernel directly: no program is run by name.
  if (uname(&u) == 0) {
    info.set_os(u.sysname);
    info.set_version(u.release);
  }
  return info;
}

}  // namespace qorsa::ostype
