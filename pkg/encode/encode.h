// Text encoding tests.
#pragma once

#include <string_view>

namespace qorsa::encode {

// True when s is in normalisation form NFD and differs from its NFC form, that is, when it holds
// decomposed characters that NFC would compose. ASCII and composed text give false.
bool IsNFD(std::string_view s);

}  // namespace qorsa::encode
