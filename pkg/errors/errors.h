// Errors as values.
//
// An Error is a chain of layers: each layer has a message and optionally wraps an inner Error.
// A default-constructed Error is "no error" (Go's nil); test with `if (err)`.
// Results that carry a value use Result<T> = std::expected<T, Error>.
//
// Two ways to look inside an error:
//  - the wrap chain (Unwrap, Is, As): every layer down to the innermost;
//  - the cause (Cause): only context-label layers (Wrap/Wrapf) are looked through; the first
//    layer that is not a context label is the cause. Path, link and system-call layers are
//    never looked through on the way to the cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace qorsa::errors {

class Error;

// One layer of an error. Packages may derive their own layers (coded errors, service errors)
// and find them again with As<T>.
class Node {
 public:
  virtual ~Node() = default;
  // The full text of this layer including what it wraps ("label: inner").
  virtual std::string Message() const = 0;
  // The inner error, or a nil Error. Must return an Error the layer holds (not a new one):
  // As<T> hands out pointers into the chain that live as long as the outer error.
  virtual Error Unwrap() const;
  // True for context-label layers, which Cause looks through.
  virtual bool IsContextLabel() const { return false; }
  // Extra identity test used by Is: true when this layer stands for target
  // (an errno layer stands for the not-exist sentinel, for example).
  virtual bool Matches(const Node& target) const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }

  // The whole wrapped text; empty for a nil error.
  std::string Message() const { return node_ ? node_->Message() : std::string(); }
  std::string String() const { return Message(); }

  const Node* node() const { return node_.get(); }
  const std::shared_ptr<const Node>& shared() const { return node_; }

  // Same layer object (sentinel identity).
  bool SameAs(const Error& other) const { return node_ == other.node_ && node_; }

 private:
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// Returns std::unexpected(err), for `return errors::Fail(err);` in functions returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// A plain message error.
Error New(std::string message);

// A plain message error from a fmt format.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return New(fmt::format(f, std::forward<Args>(args)...));
}

// A distinct error value to compare against with Is (like a package-level `var ErrX = errors.New`).
// Create once (function-local static) and compare by identity.
Error NewSentinel(std::string message);

// Answered by a service that this build does not have yet; the local API turns it into the
// RPC status "not implemented".
const Error& ErrNotImplemented();

// Context label: "label: inner". Cause looks through it. A nil err stays nil.
Error Wrap(const Error& err, std::string_view label);
template <class... Args>
Error Wrapf(const Error& err, fmt::format_string<Args...> f, Args&&... args) {
  if (!err) return err;
  return Wrap(err, fmt::format(f, std::forward<Args>(args)...));
}

// A layer with its own full message that still wraps inner (like fmt.Errorf with %w): it is in
// the wrap chain, but Cause stops at it.
Error WithInner(std::string message, const Error& inner);

// The inner error of the outermost layer, or nil.
Error Unwrap(const Error& err);

// The innermost error beneath the context labels (the error itself when it has none).
Error Cause(const Error& err);

// True when some layer of err's wrap chain is target (identity) or matches it.
bool Is(const Error& err, const Error& target);

// The first layer of the wrap chain of type T, or nullptr.
template <class T>
const T* As(const Error& err);

// --- System layers -------------------------------------------------------------------------

// A system error number. Its message is the platform's text for the number, lower-cased
// first letter ("no such file or directory").
class ErrnoNode final : public Node {
 public:
  explicit ErrnoNode(int code) : code_(code) {}
  int code() const { return code_; }
  std::string Message() const override;
  bool Matches(const Node& target) const override;

 private:
  int code_;
};

// "op path: inner"
class PathErrorNode final : public Node {
 public:
  PathErrorNode(std::string op, std::string path, Error inner)
      : op_(std::move(op)), path_(std::move(path)), inner_(std::move(inner)) {}
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  std::string Message() const override;
  Error Unwrap() const override { return inner_; }

 private:
  std::string op_, path_;
  Error inner_;
};

// "op old new: inner"
class LinkErrorNode final : public Node {
 public:
  LinkErrorNode(std::string op, std::string oldpath, std::string newpath, Error inner)
      : op_(std::move(op)), old_(std::move(oldpath)), new_(std::move(newpath)), inner_(std::move(inner)) {}
  const std::string& op() const { return op_; }
  const std::string& oldpath() const { return old_; }
  const std::string& newpath() const { return new_; }
  std::string Message() const override;
  Error Unwrap() const override { return inner_; }

 private:
  std::string op_, old_, new_;
  Error inner_;
};

// "syscall: inner"
class SyscallErrorNode final : public Node {
 public:
  SyscallErrorNode(std::string syscall, Error inner) : syscall_(std::move(syscall)), inner_(std::move(inner)) {}
  const std::string& syscall() const { return syscall_; }
  std::string Message() const override;
  Error Unwrap() const override { return inner_; }

 private:
  std::string syscall_;
  Error inner_;
};

Error Errno(int code);
// Errno(errno) wrapped in a path error: the usual shape of a failed file operation.
Error PathError(std::string op, std::string path, int code);
Error PathError(std::string op, std::string path, Error inner);
Error LinkError(std::string op, std::string oldpath, std::string newpath, int code);
Error SyscallError(std::string syscall, int code);

// The system error number of the first errno layer in the wrap chain, or 0.
int ErrnoOf(const Error& err);

// Sentinels that errno layers match (like io/fs's ErrNotExist and friends).
const Error& ErrNotExist();    // ENOENT
const Error& ErrExist();       // EEXIST, ENOTEMPTY
const Error& ErrPermission();  // EACCES, EPERM
// End of a stream.
const Error& ErrEOF();

// --- template implementation ---------------------------------------------------------------

template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.node()->Unwrap()) {
    if (auto* t = dynamic_cast<const T*>(e.node())) return t;
  }
  return nullptr;
}

}  // namespace qorsa::errors

namespace qorsa {
using errors::Error;
using errors::Result;
}  // namespace qorsa

template <>
struct fmt::formatter<qorsa::errors::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const qorsa::errors::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.Message());
  }
};
