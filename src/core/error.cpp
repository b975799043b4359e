/*
 * Builds error values as immutable shared nodes and answers questions about their chains. Each
 * factory composes the complete text once, stores it in a new node and passes that to the private
 * constructor, so reading the text later costs nothing. The searches start at the error itself and
 * follow cause() until it returns null.
 */
#include "core/error.h"

namespace quenra {

// The defaults describe a plain error without a cause, so the plain factories set only the text.
// An Error can sit inside its own node because it holds no more than a pointer to one.
struct Error::Node {
  enum class Type { Plain, Kinded, Sentinel } type = Type::Plain;
  ErrorKind kind = ErrorKind::Validation;
  Sentinel sentinel = Sentinel::None;
  std::string message;  // kinded only
  std::string text;
  std::optional<Error> cause;
};

std::string_view errorKindLabel(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Validation: return "Validation error";
    case ErrorKind::API: return "API error";
    case ErrorKind::NotFound: return "Not found";
    case ErrorKind::Configuration: return "Configuration error";
    case ErrorKind::Decode: return "Decode error";
    case ErrorKind::Timeout: return "Timeout";
    case ErrorKind::Database: return "Database error";
    case ErrorKind::SSH: return "SSH error";
    case ErrorKind::Redis: return "Redis error";
    case ErrorKind::HTTP: return "HTTP error";
    case ErrorKind::IO: return "IO error";
  }
  return "Unknown error";
}

Error Error::plain(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::wrap(std::string text, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = cause;
  return Error(std::move(n));
}

// The cause's text is copied into the new text: prefix "read" around "EOF" gives "read: EOF",
// while the cause itself stays reachable for is() and findKinded().
Error Error::wrapf(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  return wrap(std::move(text), cause);
}

Error Error::kinded(ErrorKind kind, std::string message) {
  auto n = std::make_shared<Node>();
  n->type = Node::Type::Kinded;
  n->kind = kind;
  n->text = std::string(errorKindLabel(kind)) + ": " + message;
  // The message may be moved only now, since the line above still reads it to build the text.
  n->message = std::move(message);
  return Error(std::move(n));
}

Error Error::kinded(ErrorKind kind, std::string message, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->type = Node::Type::Kinded;
  n->kind = kind;
  n->text = std::string(errorKindLabel(kind)) + ": " + message + ": " + cause.text();
  n->message = std::move(message);
  n->cause = cause;
  return Error(std::move(n));
}

Error Error::sentinel(Sentinel which) {
  // Sentinels are shared singletons so that creating one never allocates on hot paths.
  // They are never destroyed: detached threads (the deadline timer, the server's workers)
  // may still hand one out while static destructors run at exit.
  static const Error& canceled = *new Error(makeSentinel(Sentinel::Canceled, "context canceled"));
  static const Error& deadline = *new Error(makeSentinel(Sentinel::DeadlineExceeded, "context deadline exceeded"));
  static const Error& eof = *new Error(makeSentinel(Sentinel::EndOfFile, "EOF"));
  switch (which) {
    case Sentinel::Canceled: return canceled;
    case Sentinel::DeadlineExceeded: return deadline;
    case Sentinel::EndOfFile: return eof;
    case Sentinel::None: break;
  }
  // Sentinel::None and values outside the enumeration end here with a new plain error, which is()
  // matches for no sentinel.
  return plain("unknown error");
}

Error Error::makeSentinel(Sentinel which, const char* text) {
  auto n = std::make_shared<Node>();
  n->type = Node::Type::Sentinel;
  n->sentinel = which;
  n->text = text;
  return Error(std::move(n));
}

const std::string& Error::text() const { return node_->text; }
// The pointer leads into this node, so it is valid only while some Error still shares the node.
const Error* Error::cause() const { return node_->cause ? &*node_->cause : nullptr; }
bool Error::isKinded() const { return node_->type == Node::Type::Kinded; }
ErrorKind Error::kind() const { return node_->kind; }
const std::string& Error::message() const { return node_->message; }

const Error* Error::findKinded() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->isKinded()) return e;
  }
  return nullptr;
}

// Only the outermost kinded error counts: a Database error wrapped around a Timeout has kind
// Database, and asking for Timeout gives false.
bool Error::hasKind(ErrorKind kind) const {
  const Error* k = findKinded();
  return k != nullptr && k->kind() == kind;
}

bool Error::is(Sentinel which) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // The type is tested first because other nodes carry Sentinel::None, which must not count as
    // an identity.
    if (e->node_->type == Node::Type::Sentinel && e->node_->sentinel == which) return true;
  }
  return false;
}

}  // namespace quenra
