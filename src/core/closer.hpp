#pragma once
// Closes a connection on every way out of the scope that opened it: a return, an error, an
// exception, or the coroutine frame destroyed while suspended.
#include <utility>

namespace aster {

// conn: a pointer (raw or shared) to anything with close(); a shared pointer keeps the
// connection alive until it is closed. A null pointer is skipped.
template <class Ptr>
class CloseOnExit {
 public:
  explicit CloseOnExit(Ptr conn) : conn_(std::move(conn)) {}
  ~CloseOnExit() {
    if (conn_) conn_->close();
  }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

  const Ptr& get() const { return conn_; }

 private:
  Ptr conn_;
};

}  // namespace aster
