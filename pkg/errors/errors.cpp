/*
 * Implements errors as chains of shared nodes, where an empty Error means that there is none. Is
 * walks a chain from the outermost node inwards through Unwrap, testing each node for identity
 * with the target and then through its Matches, which is how an errno code equals a sentinel such
 * as ErrNotExist. Cause follows the same links but stops at the first node that is not a context
 * label.
 */
#include "pkg/errors/errors.h"

#include <cerrno>
#include <cstring>

namespace qorsa::errors {

// By default a node ends its chain and equals a target only by identity.
Error Node::Unwrap() const { return Error(); }
bool Node::Matches(const Node&) const { return false; }

namespace {

class MessageNode final : public Node {
 public:
  explicit MessageNode(std::string m) : m_(std::move(m)) {}
  std::string Message() const override { return m_; }

 private:
  std::string m_;
};

// Puts its label before the inner text, as in "ctx: boom", and reports itself as a context label
// so that Cause looks beneath it.
class LabelNode final : public Node {
 public:
  LabelNode(std::string label, Error inner) : label_(std::move(label)), inner_(std::move(inner)) {}
  std::string Message() const override { return label_ + ": " + inner_.Message(); }
  Error Unwrap() const override { return inner_; }
  bool IsContextLabel() const override { return true; }

 private:
  std::string label_;
  Error inner_;
};

// Shows only its own message, while Is can still find the inner error through Unwrap. It is no
// context label, so Cause stops here.
class InnerNode final : public Node {
 public:
  InnerNode(std::string m, Error inner) : m_(std::move(m)), inner_(std::move(inner)) {}
  std::string Message() const override { return m_; }
  Error Unwrap() const override { return inner_; }

 private:
  std::string m_;
  Error inner_;
};

}  // namespace

Error New(std::string message) { return Error(std::make_shared<MessageNode>(std::move(message))); }
Error NewSentinel(std::string message) { return New(std::move(message)); }

const Error& ErrNotImplemented() {
  // Built once, on the first call, so that later calls return the same node; Is depends on this,
  // since it compares sentinels by address and not by text.
  static const Error e = NewSentinel("not implemented");
  return e;
}

Error Wrap(const Error& err, std::string_view label) {
  // No error stays no error, so a result can be wrapped without testing it first.
  if (!err) return err;
  return Error(std::make_shared<LabelNode>(std::string(label), err));
}

Error WithInner(std::string message, const Error& inner) {
  return Error(std::make_shared<InnerNode>(std::move(message), inner));
}

Error Unwrap(const Error& err) { return err ? err.node()->Unwrap() : Error(); }

Error Cause(const Error& err) {
  Error e = err;
  while (e && e.node()->IsContextLabel()) {
    Error inner = e.node()->Unwrap();
    // A label with nothing beneath it is returned itself, so a non-empty error never turns into an
    // empty one.
    if (!inner) break;
    e = inner;
  }
  return e;
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err.
  if (!target) return !err;
  for (Error e = err; e; e = e.node()->Unwrap()) {
    if (e.node() == target.node() || e.node()->Matches(*target.node())) return true;
  }
  return false;
}

std::string ErrnoNode::Message() const {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  std::string s = strerror_r(code_, buf, sizeof buf);
  // Lowers a leading capital so the text reads well after a prefix: "No such file or directory"
  // starts with "no". Two capitals in a row are taken as an acronym and kept.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// Works in one direction: an errno node matches the sentinel, but a sentinel's node does not match
// an errno target.
bool ErrnoNode::Matches(const Node& target) const {
  if (auto* other = dynamic_cast<const ErrnoNode*>(&target)) return other->code_ == code_;
  if (&target == ErrNotExist().node()) return code_ == ENOENT;
  // ENOTEMPTY counts as existing too, so one test covers both codes.
  if (&target == ErrExist().node()) return code_ == EEXIST || code_ == ENOTEMPTY;
  if (&target == ErrPermission().node()) return code_ == EACCES || code_ == EPERM;
  return false;
}

std::string PathErrorNode::Message() const { return op_ + " " + path_ + ": " + inner_.Message(); }
std::string LinkErrorNode::Message() const { return op_ + " " + old_ + " " + new_ + ": " + inner_.Message(); }
std::string SyscallErrorNode::Message() const { return syscall_ + ": " + inner_.Message(); }

Error Errno(int code) { return Error(std::make_shared<ErrnoNode>(code)); }
Error PathError(std::string op, std::string path, int code) {
  return PathError(std::move(op), std::move(path), Errno(code));
}
Error PathError(std::string op, std::string path, Error inner) {
  return Error(std::make_shared<PathErrorNode>(std::move(op), std::move(path), std::move(inner)));
}
Error LinkError(std::string op, std::string oldpath, std::string newpath, int code) {
  return Error(std::make_shared<LinkErrorNode>(std::move(op), std::move(oldpath), std::move(newpath), Errno(code)));
}
Error SyscallError(std::string syscall, int code) {
  return Error(std::make_shared<SyscallErrorNode>(std::move(syscall), Errno(code)));
}

int ErrnoOf(const Error& err) {
  const ErrnoNode* n = As<ErrnoNode>(err);
  // 0 means that no errno node was found.
  return n ? n->code() : 0;
}

const Error& ErrNotExist() {
  static const Error e = NewSentinel("file does not exist");
  return e;
}
const Error& ErrExist() {
  static const Error e = NewSentinel("file already exists");
  return e;
}
const Error& ErrPermission() {
  static const Error e = NewSentinel("permission denied");
  return e;
}
const Error& ErrEOF() {
  static const Error e = NewSentinel("EOF");
  return e;
}

}  // namespace qorsa::errors
