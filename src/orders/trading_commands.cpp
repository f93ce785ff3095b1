/*
 * Turns hub trading commands, a hub-link outage and shutdown into account state changes and
 * cancel-all runs. Each path first sets the targeted accounts' states synchronously through
 * desk->states and collects the envelopes that set returns. Only then does it spawn tasks: one
 * publishes those envelopes in order through desk->send, and another runs cancelAccounts.
 * cancelAccounts spawns one runCancelAll per account that has a manager, then waits on a shared
 * counter and waker until every run has reported. runTradingCommands hands each popped command to
 * applyTradingCommand, which never suspends, so the loop goes back to the queue at once.
 */
#include "orders/trading_commands.hpp"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <utility>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/task.hpp"
#include "json/reader.hpp"

namespace aster {

namespace {

// The state a command puts its accounts in; none for cancel_all without halt.
std::optional<TradingState> stateOf(const TradingCommand& c) {
  if (c.Command == "halt") return TradingState::halted;
  if (c.Command == "reduce") return TradingState::reducing;
  if (c.Command == "resume") return TradingState::active;
  // cancel_all maps to halted only with Halt set. Without it, stateOf returns nullopt, no state
  // envelope is built, and every account keeps its state.
  if (c.Command == "cancel_all" && c.Halt) return TradingState::halted;
  return std::nullopt;
}

bool knownCommand(std::string_view c) {
  return c == "halt" || c == "reduce" || c == "resume" || c == "cancel_all";
}

// The metric label falls back to "unknown" for anything outside the four commands, so the label
// only ever takes five values.
void refuse(const Envelope& env, std::string_view command, const std::string& why) {
  log::warn("aster: trading command on {} (id {}) refused: {}", env.Topic, env.ID, why);
  metrics::TradingCommand(knownCommand(command) ? command : "unknown", "refused");
}

// Publishes in order and stops at the first publish that returns false, dropping the envelopes
// after it.
asio::awaitable<void> publishAll(Context ctx, OutboundQueue* send, std::vector<Envelope> envs) {
  for (auto& env : envs)
    if (!co_await send->publish(std::move(env), ctx)) co_return;
}

// States first, then the cancel-alls: the kill switch halts before it cancels.
asio::awaitable<void> carryOut(Context ctx, std::shared_ptr<TradingDesk> desk, std::vector<Envelope> states,
                               std::vector<std::string> cancelAccountsOf, CancelAllOptions opts) {
  // The state envelopes are awaited before any cancel starts. cancelAccountsOf is empty for every
  // command but cancel_all, because applyTradingCommand clears it.
  co_await publishAll(ctx, desk->send, std::move(states));
  if (!cancelAccountsOf.empty()) co_await cancelAccounts(ctx, desk, std::move(cancelAccountsOf), std::move(opts));
}

}  // namespace

void applyTradingCommand(const Context& ctx, const std::shared_ptr<TradingDesk>& desk, const Envelope& env) {
  TradingCommand c;
  // A payload that fails to decode passes an empty command, so its refusal is counted as
  // "unknown".
  if (auto st = json::decode(std::string_view(env.Payload.text), c); !st.ok()) {
    refuse(env, "", "payload does not decode: " + st.error().text);
    return;
  }
  if (!knownCommand(c.Command)) {
    refuse(env, c.Command, fmt::format("unknown command {} (halt, reduce, resume or cancel_all)", quote(c.Command)));
    return;
  }
  std::vector<std::string> accounts;
  // An empty AccountID targets every account known to desk->states. A named account must be known
  // there, or the command is refused before any state changes.
  if (c.AccountID.empty()) {
    accounts = desk->states->accounts();
  } else if (desk->states->has(c.AccountID)) {
    accounts.push_back(c.AccountID);
  } else {
    refuse(env, c.Command, fmt::format("unknown account {}", quote(c.AccountID)));
    return;
  }
  metrics::TradingCommand(c.Command, "applied");
  log::info("aster: trading command {}{} for {} (request {}){}", c.Command, c.Halt ? " with halt" : "",
            c.AccountID.empty() ? std::string("every account") : "account " + quote(c.AccountID),
            c.RequestID.empty() ? "none" : c.RequestID, c.Reason.empty() ? "" : ": " + c.Reason);

  // At once, before anything suspends: a command the order managers take from now on meets it.
  std::vector<Envelope> states;
  // For cancel_all without halt this adds nothing, and carryOut is still spawned with an empty
  // states list.
  if (auto to = stateOf(c))
    for (const auto& a : accounts) states.push_back(desk->states->set(a, *to, "hub", c.Reason, c.RequestID));

  // Starts from the desk's defaults and overrides only the request ID, the cause and the halt
  // flag. The deadline stays the default.
  CancelAllOptions opts = desk->cancelDefaults;
  opts.requestID = c.RequestID;
  opts.by = "hub";
  opts.halt = c.Halt;
  // halt, reduce and resume change states only, so the emptied list makes carryOut skip
  // cancelAccounts.
  if (c.Command != "cancel_all") accounts.clear();
  asio::co_spawn(ctx.executor(), carryOut(ctx, desk, std::move(states), std::move(accounts), std::move(opts)),
                 onTaskEnd);
}

asio::awaitable<void> runTradingCommands(Context ctx, std::shared_ptr<TradingDesk> desk, EnvelopeQueue* commands) {
  while (!ctx.done()) {
    // ctx is checked again after the pop, so a command that arrives while the service stops is not
    // applied.
    auto env = co_await commands->pop(ctx);
    if (!env || ctx.done()) co_return;
    applyTradingCommand(ctx, desk, *env);
  }
}

asio::awaitable<std::vector<CancelAllReport>> cancelAccounts(Context ctx, std::shared_ptr<TradingDesk> desk,
                                                             std::vector<std::string> accounts, CancelAllOptions opts,
                                                             bool publishWritten) {
  // The spawned runs and the waiter share this through a shared_ptr, so it outlives whichever of
  // them ends last. running counts the runs not yet ended, and each run decrements it and notifies
  // done.
  struct SharedRun {
    std::vector<CancelAllReport> reports;
    size_t running = 0;
    Waker done;
  };
  auto sh = std::make_shared<SharedRun>();
  for (const auto& a : accounts) {
    auto m = desk->managers.find(a);
    // An account with a state but no manager is skipped and gives no report, so there can be fewer
    // reports than accounts.
    if (m == desk->managers.end()) continue;
    ++sh->running;
    asio::co_spawn(
        ctx.executor(),
        [](Context c, std::shared_ptr<TradingDesk> d, std::shared_ptr<OrderManager> om, CancelAllOptions o,
           std::shared_ptr<SharedRun> s, bool written) -> asio::awaitable<void> {
          CancelAllReport r = co_await runCancelAll(c, om, o);
          Envelope env =
              newEnvelope(d->source, "trading", cancelAllTopic(d->venue, r.accountID), encodeCancelAllReport(r));
          env.Durable = true;
          // The publish result is ignored: the report is kept in reports even when publishing
          // fails.
          if (written) {
            (void)co_await d->send->publishWritten(std::move(env), c);
          } else {
            (void)co_await d->send->publish(std::move(env), c);
          }
          // Reports are appended as runs finish, so their order follows completion, not the order
          // of accounts.
          s->reports.push_back(std::move(r));
          --s->running;
          s->done.notify();
        }(ctx, desk, m->second, opts, sh, publishWritten),
        onTaskEnd);
  }
  // The wait uses a background context, so ctx ending does not cut it short: cancelAccounts
  // returns only after every spawned run has ended. Example: with 3 accounts, 2 of them with
  // managers, running is 2 and the loop waits for both decrements.
  auto waitCtx = Context::background(ctx.executor());
  while (sh->running > 0) co_await sh->done.wait(waitCtx);
  // If no account had a manager, running stays 0 and an empty vector comes back at once.
  co_return std::move(sh->reports);
}

// Every account is halted synchronously before the cancels start. The state envelopes are
// published in a separate task that is not awaited, while the cancels are awaited with
// publishWritten set. Each report is logged with its cancelled order IDs.
asio::awaitable<void> cancelAtShutdown(Context ctx, std::shared_ptr<TradingDesk> desk) {
  log::warn("aster: stopping: cancel_on_shutdown — cancelling every account's open orders (deadline {}s)",
            std::chrono::duration_cast<std::chrono::seconds>(kShutdownCancelDeadline).count());
  // Halted first: an order admitted while the cancels run would outlive the service.
  std::vector<Envelope> states;
  for (const auto& a : desk->states->accounts())
    states.push_back(desk->states->set(a, TradingState::halted, "shutdown", "stopping: cancel_on_shutdown"));
  asio::co_spawn(ctx.executor(), publishAll(ctx, desk->send, std::move(states)), onTaskEnd);
  CancelAllOptions opts = desk->cancelDefaults;
  opts.by = "shutdown";
  opts.deadline = kShutdownCancelDeadline;
  auto reports = co_await cancelAccounts(ctx, desk, desk->states->accounts(), std::move(opts), true);
  for (const auto& r : reports) {
    std::string cancelled;
    // Example: cancelled orders "a" and "b" give " a b". With none, the log shows " none".
    for (const auto& o : r.cancelledOrders) cancelled += " " + o;
    log::info("aster: account={} cancelled at shutdown:{}", quote(r.accountID), cancelled.empty() ? " none" : cancelled);
  }
}

asio::awaitable<void> runHubLossWatch(Context ctx, std::shared_ptr<TradingDesk> desk, const OutboundQueue* link,
                                      Clock::duration after, TradingState to) {
  const auto start = Clock::now();
  // Polls four times per `after`, clamped to 50 ms to 1 s. Example: after = 2 s gives 500 ms, 100
  // ms gives 50 ms, and 10 s gives 1 s.
  const Clock::duration poll = std::clamp<Clock::duration>(after / 4, std::chrono::milliseconds(50), std::chrono::seconds(1));
  bool fired = false;  // for the current outage
  while (!ctx.done()) {
    if (link->linkUp()) {
      // Seeing the link up re-arms the watch, so it fires at most once per outage.
      fired = false;
    } else if (!fired) {
      // An outage that began before the watch started is timed from the watch's start.
      const auto since = std::max(link->downSince(), start);
      if (Clock::now() - since >= after) {
        fired = true;
        // Example: 2.04 s down is logged as "2.0".
        const double secs = std::chrono::duration<double>(Clock::now() - since).count();
        const std::string reason = fmt::format("hub link down for {}s", formatFixed(secs, 1));
        log::error("aster: {} (cancel_on_hub_loss_seconds): every account {}, cancelling every open order", reason,
                   tradingStateName(to));
        std::vector<Envelope> states;
        for (const auto& a : desk->states->accounts()) states.push_back(desk->states->set(a, to, "hub_loss", reason));
        CancelAllOptions opts = desk->cancelDefaults;
        opts.by = "hub_loss";
        // The state envelopes and every update wait in the outbound queue for the link's return;
        // the cancels do not wait for them.
        asio::co_spawn(ctx.executor(), publishAll(ctx, desk->send, std::move(states)), onTaskEnd);
        // The cancels run in their own task, so the watch goes on polling while they run.
        asio::co_spawn(
            ctx.executor(),
            [](Context c, std::shared_ptr<TradingDesk> d, CancelAllOptions o) -> asio::awaitable<void> {
              co_await cancelAccounts(c, d, d->states->accounts(), std::move(o));
            }(ctx, desk, std::move(opts)),
            onTaskEnd);
      }
    }
    // sleepFor returning false ends the watch.
    if (!co_await sleepFor(ctx, poll)) co_return;
  }
}

}  // namespace aster
