/*
 * Resolves base folders as LPath values: one is constant, the others come from $HOME, which
 * UserHome reads again on every call.
 */
#include "pkg/path/systempath/systempath.h"

#include <cstdlib>

namespace qorsa::systempath {

Result<localpath::LPath> ProgramData() { return localpath::NewFromAbsolute("/var/lib"); }

Result<localpath::LPath> UserHome() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return errors::Fail(errors::New("$HOME is not defined"));
  if (h[0] != '/') return errors::Fail(errors::Errorf("$HOME is not an absolute path: {}", h));
  // "/home/u//" becomes "/home/u"; the size check keeps a bare "/" from becoming empty.
  std::string s(h);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return localpath::NewFromAbsolute(s);
}

Result<localpath::LPath> UserConfig() {
  auto h = UserHome();
  if (!h) return h;
  return h->Join(".config");
}

}  // namespace qorsa::systempath
