// Identity provider and service answers: token data, discovery documents, customer records,
// error answers, stored session documents, the older application's login record and the one-time
// token answer. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/auth/openid/errors.h"
#include "pkg/auth/openid/records.h"
#include "pkg/auth/openid/transfer.h"

using namespace qorsa::openid;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: {
      TokenData t;
      (void)Decode(in, &t);
      break;
    }
    case 1: {
      WellKnownConfiguration c;
      if (!Decode(in, &c)) (void)ToJson(c).dump();
      break;
    }
    case 2: {
      UserInfo u;
      if (!Decode(in, &u)) (void)ToJson(u).dump();
      break;
    }
    case 3: {
      auto e = CreateError(400, in, "xid");
      (void)e.Message();
      (void)ErrorIsLoggedout(e);
      break;
    }
    case 4: {
      Context c;
      if (!c.Load(in)) (void)c.Data();
      break;
    }
    case 5: {
      OldDesktopConfig o;
      (void)Decode(in, &o);
      break;
    }
    case 6:
      (void)GetUsernameFromAccessToken(std::string(in));
      break;
    case 7: {
      OneTimeTokenAnswer a;
      (void)Decode(in, &a);
      break;
    }
  }
  return 0;
}
