#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zel {

// An error value: a text and an optional cause. Copies share one identity, so a sentinel such as
// `kKeyNotFound` can be recognised anywhere along a wrapped chain with `Is`.
class Error {
 public:
  // Code, message and parameter of a coded error (CustomError); absent for plain errors.
  struct Coded {
    int code = 0;
    std::string message;
    std::string param;
  };

  explicit Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), {}, {}})) {}

  // "<prefix><cause text>" with the cause kept for `Is` and `Cause`.
  static Error Wrap(std::string prefix, const Error& cause) {
    return Error(std::make_shared<Node>(Node{prefix + cause.Text(), cause.node_, {}}));
  }
  // A text of its own that still carries `cause` for inspection.
  static Error WithCause(std::string text, const Error& cause) {
    return Error(std::make_shared<Node>(Node{std::move(text), cause.node_, {}}));
  }
  static Error FromCoded(std::string text, Coded coded, const std::optional<Error>& cause) {
    return Error(std::make_shared<Node>(
        Node{std::move(text), cause ? cause->node_ : nullptr, std::move(coded)}));
  }

  const std::string& Text() const { return node_->text; }

  // True when this error or any error of its cause chain is `target` (same identity).
  bool Is(const Error& target) const {
    for (auto n = node_; n; n = n->cause)
      if (n == target.node_) return true;
    return false;
  }

  std::optional<Error> Cause() const {
    if (!node_->cause) return std::nullopt;
    return Error(node_->cause);
  }
  const std::optional<Coded>& GetCoded() const { return node_->coded; }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::optional<Coded> coded;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}

  std::shared_ptr<const Node> node_;
};

// A value or the error that kept it from being made. Dropping one does not compile: an error
// nobody looked at is how a failed write goes unnoticed. Where an error truly does not matter,
// say so with a (void) cast and a comment.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace zel
