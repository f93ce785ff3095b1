#include "core/context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace aster {
namespace detail {
struct CtxState : std::enable_shared_from_this<CtxState> {
  explicit CtxState(Executor e) : ex(std::move(e)) {}
  Executor ex;
  bool isDone = false;
  bool byDeadline = false;
  std::optional<Clock::time_point> deadline;
  std::unique_ptr<asio::steady_timer> timer;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  Registration parentReg;  // our entry in the parent's callbacks

  void finish(bool deadlineHit) {
    if (isDone) return;
    isDone = true;
    byDeadline = deadlineHit;
    if (timer) timer->cancel();
    parentReg.reset();
    auto cbs = std::move(callbacks);
    callbacks.clear();
    for (auto& [id, fn] : cbs) fn();
  }
};
}  // namespace detail

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    st_ = std::move(o.st_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Registration::reset() {
  if (id_ != 0) {
    if (auto st = st_.lock()) st->callbacks.erase(id_);
    id_ = 0;
  }
  st_.reset();
}

const Error& Context::canceledError() {
  static const Error e("context canceled", ErrorKind::canceled);
  return e;
}
const Error& Context::deadlineError() {
  static const Error e("context deadline exceeded", ErrorKind::timeout);
  return e;
}

Context Context::background(Executor ex) { return Context(std::make_shared<detail::CtxState>(std::move(ex))); }

Context Context::withCancel() const {
  auto child = std::make_shared<detail::CtxState>(st_->ex);
  child->deadline = st_->deadline;
  if (st_->isDone) {
    child->isDone = true;
    child->byDeadline = st_->byDeadline;
    return Context(child, stamp_);
  }
  std::weak_ptr<detail::CtxState> weak = child;
  auto parent = st_;
  uint64_t id = parent->nextId++;
  parent->callbacks.emplace(id, [weak, parent = std::weak_ptr<detail::CtxState>(parent)] {
    if (auto c = weak.lock()) {
      auto p = parent.lock();
      c->finish(p && p->byDeadline);
    }
  });
  child->parentReg = Registration(parent, id);
  return Context(child, stamp_);
}

Context Context::withDeadline(Clock::time_point tp) const {
  Context c = withCancel();
  auto& st = *c.st_;
  if (st.isDone) return c;
  if (st.deadline && *st.deadline <= tp) return c;  // the parent's deadline comes first
  st.deadline = tp;
  if (tp <= Clock::now()) {
    st.finish(true);
    return c;
  }
  st.timer = std::make_unique<asio::steady_timer>(st.ex, tp);
  std::weak_ptr<detail::CtxState> weak = c.st_;
  st.timer->async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->finish(true);
  });
  return c;
}

Context Context::withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

void Context::cancel() const {
  if (st_) st_->finish(false);
}
bool Context::done() const { return st_ && st_->isDone; }
Error Context::err() const {
  if (!done()) return Error();
  return st_->byDeadline ? deadlineError() : canceledError();
}
bool Context::deadlineExceeded() const { return done() && st_->byDeadline; }
std::optional<Clock::time_point> Context::deadline() const {
  return st_ ? st_->deadline : std::nullopt;
}
Executor Context::executor() const { return st_->ex; }

Registration Context::onDone(std::function<void()> fn) const {
  if (!st_) return {};
  if (st_->isDone) {
    fn();
    return {};
  }
  uint64_t id = st_->nextId++;
  st_->callbacks.emplace(id, std::move(fn));
  return Registration(st_, id);
}

asio::awaitable<void> Context::wait() const {
  if (!st_ || done()) co_return;
  asio::steady_timer t(st_->ex, Clock::time_point::max());
  auto reg = onDone([&t] { t.cancel(); });
  while (!done()) co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> sleepUntil(const Context& ctx, Clock::time_point tp) {
  if (ctx.done()) co_return false;
  asio::steady_timer t(ctx.executor(), tp);
  auto reg = ctx.onDone([&t] { t.cancel(); });
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ctx.done();
}

asio::awaitable<bool> sleepFor(const Context& ctx, Clock::duration d) { return sleepUntil(ctx, Clock::now() + d); }

}  // namespace aster
