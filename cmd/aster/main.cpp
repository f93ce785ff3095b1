// aster: the venue connector service. Reads its configuration, binds its life to SIGINT and
// SIGTERM, builds its components and runs until the first of those signals.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "check_config.hpp"
#include "cli.hpp"
#include "config/check.hpp"
#include "config/config.hpp"
#include "core/context.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/procstats.hpp"
#include "core/run_loop.hpp"
#include "core/sdnotify.hpp"
#include "core/task.hpp"
#include "exchange/aster_clock.hpp"
#include "exchange/aster_exchange.hpp"
#include "exchange/market_stream.hpp"
#include "exchange/user_stream.hpp"
#include "hub/hub_link.hpp"
#include "market/market.hpp"
#include "orders/orders.hpp"
#include "orders/reconcile.hpp"
#include "orders/trading_commands.hpp"
#include "orders/trading_state.hpp"
#include "positions/fees.hpp"
#include "positions/publisher.hpp"
#include "routes/manager.hpp"
#include "routes/seed.hpp"
#include "status/endpoint.hpp"
#include "status/venue_status.hpp"

namespace asio = boost::asio;
using namespace aster;

namespace {

[[noreturn]] void fatal(const std::string& msg) {
  log::line(log::Level::error, msg);
  std::exit(1);
}

// Everything start-up builds; it lives until the process ends.
struct Service {
  std::shared_ptr<const Config> cfg;
  std::shared_ptr<PrecisionMap> precision;  // by hub symbol
  // The queues the tasks share, handed to each task that uses them: every publisher writes to
  // the outbound queue and the hub link's writer drains it; the hub link files route changes
  // for the routes manager.
  OutboundQueue outbound{kOutboundQueueCapacity};
  EnvelopeQueue routeChanges{kChangesQueueCapacity};
  std::unique_ptr<HubLink> conn;
  std::unique_ptr<AsterVenueStatus> venueStatus;
  std::unique_ptr<MarketStream> ws;
  LivePriceMap livePrices;  // by hub symbol
  RouteSets accountRouteSets;
  FeeQueues accountFeeChs;
  AccountExchanges accountExchanges;
  std::map<std::string, std::shared_ptr<OrderManager>> accountManagers;
  std::vector<std::shared_ptr<MarkPriceQueue>> accountMarkPrices;
  std::vector<std::shared_ptr<UserStream>> userStreams;
  std::vector<std::unique_ptr<DepthEventQueue>> depthQueues;
  std::vector<std::unique_ptr<AggTradeQueue>> tradeQueues;
  // Only with metrics_addr set: the registry and the endpoint that serves it.
  std::unique_ptr<metrics::Registry> metrics;
  std::unique_ptr<MetricsEndpoint> endpoint;
  // The accounts' trading states and what the trading controls act on.
  std::shared_ptr<TradingStates> states;
  std::shared_ptr<TradingDesk> desk;
};

// The service's components live until the process ends: tasks are never waited for at stop, so
// nothing they use may be destroyed under them. Held by a global so leak checkers see it.
Service* gService = nullptr;

// A task that dies of an exception ends the process (status 1) rather than leaving its part of
// the service dead.
void spawn(const Context& ctx, asio::awaitable<void> task) { spawnTask(ctx, std::move(task)); }

// The start-up read of the instrument list: without an answer in this time start-up fails.
constexpr auto kExchangeInfoTimeout = std::chrono::seconds(10);

// With metrics_addr set: installs the registry before anything takes its handles, registers
// every link (down until it reports), and serves /metrics, /healthz and /readyz from now on. A
// bind failure ends start-up.
void startMetrics(Service& svc, const Executor& ex, const std::vector<AccountConfig>& accounts) {
  const Config& cfg = *svc.cfg;
  if (cfg.MetricsAddr.empty()) return;
  auto hp = parseHostPort(cfg.MetricsAddr);
  if (!hp.ok()) fatal(fmt::format("aster: metrics_addr {}: {}", quote(cfg.MetricsAddr), hp.error().text));
  svc.metrics = std::make_unique<metrics::Registry>();
  metrics::install(svc.metrics.get());
  metrics::exposeProcess(*svc.metrics);
  metrics::link("hub");
  metrics::link("market");
  for (const auto& a : accounts) metrics::link("user", a.AccountID);
  metrics::Gauge offset = svc.metrics->clockOffset();
  svc.metrics->onScrape([offset] { offset.set(static_cast<double>(exchangeClockOffsetMs()) / 1000.0); });
  svc.endpoint = std::make_unique<MetricsEndpoint>(ex, *svc.metrics);
  auto bound = svc.endpoint->listen(hp->host, hp->port);
  if (!bound.ok()) fatal(fmt::format("aster: metrics_addr {}: {}", cfg.MetricsAddr, bound.error().text));
  log::info("aster: metrics on http://{}/metrics (/healthz, /readyz)", cfg.MetricsAddr);
}

// The depths sampled at each scrape: the outbound queue, and one account's queues, tracked
// orders, orders of unknown outcome and rate limit.
template <class Orders, class Trades, class Updates, class Marks, class Fees>
void sampleAccount(Service& svc, const std::string& id, std::shared_ptr<OrderManager> manager,
                   std::shared_ptr<ExchangeClient> exchange, Orders orders, Trades trades, Updates updates, Marks marks,
                   Fees fees) {
  if (!svc.metrics) return;
  auto& m = *svc.metrics;
  std::array<metrics::Gauge, 5> g;
  for (size_t i = 0; i < g.size(); ++i) g[i] = m.accountQueueDepth(id, metrics::kAccountQueues[i]);
  metrics::Gauge tracked = m.trackedOrders(id);
  metrics::Gauge unknown = m.unknownOutcomes(id);
  metrics::Gauge limitedUntil = m.rateLimitedUntil(id);
  m.onScrape([=] {
    g[0].set(static_cast<double>(orders->size()));
    g[1].set(static_cast<double>(trades->size()));
    g[2].set(static_cast<double>(updates->size()));
    g[3].set(static_cast<double>(marks->size()));
    g[4].set(static_cast<double>(fees->size()));
    tracked.set(static_cast<double>(manager->tracker().size()));
    unknown.set(static_cast<double>(manager->unknownOutcomes()));
    limitedUntil.set(exchange->rateLimitedUntilSeconds());
  });
}

// Phases 1 to 10 of the start-up sequence; returns when the cancellation is raised.
asio::awaitable<void> runService(Context ctx, const Config& cfgRef, std::vector<AccountConfig> accounts) {
  gService = new Service;
  Service& svc = *gService;
  svc.cfg = std::make_shared<const Config>(cfgRef);
  const Config& cfg = *svc.cfg;
  startMetrics(svc, ctx.executor(), accounts);

  // Phase 1: the instrument list and each configured instrument's precision.
  svc.precision = std::make_shared<PrecisionMap>();
  {
    auto info = co_await fetchExchangeInfo(ctx.withTimeout(kExchangeInfoTimeout), cfg.AsterRestURL);
    if (!info.ok()) fatal("aster: exchangeInfo: " + info.error().text);
    for (const auto& sym : cfg.Symbols) {
      auto [prec, found] = symbolPrecision(*info, sym.AsterSymbol);
      if (!found) fatal(fmt::format("aster: symbol {} ({}) not found in exchangeInfo", sym.AsterSymbol, sym.Symbol));
      (*svc.precision)[sym.Symbol] = prec;
    }
  }

  // The exchange's clock, before the first signed request: nonces follow it when the local
  // clock is off by more than 1 s. Read again every 5 minutes.
  const int64_t maxClockOffset = maxClockOffsetMs(cfg.MaxClockOffsetSeconds);
  co_await syncExchangeClock(ctx, cfg.AsterRestURL, maxClockOffset);
  spawn(ctx, runExchangeClockSync(ctx, cfg.AsterRestURL, maxClockOffset));

  // Phase 2: shared components.
  svc.conn = newAsterConn(svc.outbound, svc.routeChanges);
  std::vector<std::string> accountIDs;
  for (const auto& a : accounts) accountIDs.push_back(a.AccountID);
  svc.venueStatus = newAsterVenueStatus(cfg, &svc.outbound, accountIDs);
  if (svc.endpoint) {
    svc.endpoint->setVenueStatus(svc.venueStatus.get());
    metrics::Gauge outbound = svc.metrics->outboundDepth();
    svc.metrics->onScrape([outbound, q = &svc.outbound] { outbound.set(static_cast<double>(q->size())); });
  }
  // The streams report their health through these, which never wait: the venue status task
  // alone hands the status envelopes to the outbound queue.
  AsterVenueStatus* venueStatus = svc.venueStatus.get();
  svc.ws = newAsterWS(cfg, bookDepthLevel(cfg.BookDepth), [venueStatus, link = metrics::link("market")](bool up) {
    link.set(up);
    venueStatus->setMarket(up);
  });
  for (const auto& sym : cfg.Symbols) svc.livePrices[sym.Symbol] = std::make_shared<LivePriceState>();

  // The trading states, set from the configuration and published before any command is taken.
  svc.states = std::make_shared<TradingStates>(cfg.Name, cfg.Venue);
  svc.desk = std::make_shared<TradingDesk>();
  svc.desk->states = svc.states;
  svc.desk->send = &svc.outbound;
  svc.desk->source = cfg.Name;
  svc.desk->venue = cfg.Venue;
  {
    std::vector<Envelope> initial;
    for (const auto& a : accounts)
      initial.push_back(svc.states->add(a.AccountID, parseTradingState(a.TradingState).value_or(TradingState::active)));
    spawn(ctx, [](Context c, OutboundQueue* q, std::vector<Envelope> envs) -> asio::awaitable<void> {
      for (auto& e : envs)
        if (!co_await q->publish(std::move(e), c)) co_return;
    }(ctx, &svc.outbound, std::move(initial)));
  }
  if (svc.endpoint) svc.endpoint->setTradingStates([states = svc.states] { return states->snapshot(); });

  // Phase 3: per account, in resolved order.
  for (const auto& acct : accounts) {
    auto routes = newRouteSet();
    svc.accountRouteSets[acct.AccountID] = routes;
    log::info("aster: account_id={} signer={} user={}", quote(acct.AccountID), acct.SignerAddress, acct.UserAddress);
    auto client = newExchangeClient(cfg, acct, ctx.executor());
    if (!client.ok()) fatal("aster: " + client.error().text);
    auto exchange = client.value();
    if (Status st = co_await exchange->setPositionModeOneWay(ctx); !st.ok()) {
      log::warn("aster: account_id={} WARNING — set one-way position mode failed (may already be one-way): {}",
                quote(acct.AccountID), st.error().text);
    }
    auto feeCh = std::make_shared<FeeQueue>(kFeeQueueCapacity);
    svc.accountFeeChs[acct.AccountID] = feeCh;
    svc.accountExchanges[acct.AccountID] = exchange;

    // The account's positions: written by its position publisher, read by its order manager.
    auto positions = std::make_shared<PositionsMap>();
    OrderManagerOptions managerOpts;
    managerOpts.positions = positions;
    // Market orders are valued for max_order_notional at the symbol's latest mark, else its mid.
    managerOpts.prices = [live = svc.livePrices](std::string_view symbol) {
      auto it = live.find(std::string(symbol));
      const LivePrice p = livePriceOf(it == live.end() ? nullptr : it->second.get());
      return LimitPrices{p.mark, p.mid};
    };
    managerOpts.trading = svc.states;
    auto manager = newOrderManager(svc.cfg, acct.AccountID, exchange, svc.precision, feeCh, &svc.outbound,
                                   std::move(managerOpts));
    svc.accountManagers[acct.AccountID] = manager;
    svc.desk->managers[acct.AccountID] = manager;

    auto orders = std::make_shared<EnvelopeQueue>(kAccountQueueCapacity);
    // A command dropped on a full queue is answered with an exception, never silently lost.
    svc.conn->addAccountRoute(acct.AccountID, orders,
                              [manager, ctx](Envelope env) { manager->rejectDropped(ctx, std::move(env)); });
    spawn(ctx, manager->run(ctx, orders));

    auto orderTrades = std::make_shared<OrderTradeQueue>(kOrderTradeQueueCapacity);
    spawn(ctx, manager->runUserDataListener(ctx, orderTrades));

    auto accountUpdates = std::make_shared<AccountUpdateQueue>(kAccountUpdateQueueCapacity);
    auto marks = std::make_shared<MarkPriceQueue>(kMarkPriceQueueCapacity);
    for (const auto& sym : cfg.Symbols) svc.ws->subscribeMarkPrice(sym.AsterSymbol, *marks);
    svc.accountMarkPrices.push_back(marks);

    PositionPublisherOptions publisherOpts;
    publisherOpts.refresher = std::make_shared<PositionRefresher>();
    auto refresher = publisherOpts.refresher;
    spawn(ctx, runPositionPublisher(ctx, cfg, acct, routes, exchange, accountUpdates, marks, feeCh, svc.livePrices,
                                    svc.outbound, positions, std::move(publisherOpts)));

    // After a gap in the account's user-data stream: what the stream missed is asked for.
    UserStreamOptions streamOpts;
    streamOpts.onReconnect = [manager, refresher, ctx] {
      refresher->request();
      spawn(ctx, manager->resyncOrders(ctx));
    };
    auto stream = newUserDataConn(cfg, acct.AccountID, exchange, orderTrades, accountUpdates,
                                  [venueStatus, id = acct.AccountID, link = metrics::link("user", acct.AccountID)](bool up) {
                                    link.set(up);
                                    venueStatus->setUser(id, up);
                                  },
                                  std::move(streamOpts));
    svc.userStreams.push_back(stream);
    spawn(ctx, stream->run(ctx));
    sampleAccount(svc, acct.AccountID, manager, exchange, orders, orderTrades, accountUpdates, marks, feeCh);
  }

  // Phase 4: route seed, bounded to 3 s.
  bool routesSeeded = true;
  {
    auto seedCtx = ctx.withTimeout(std::chrono::seconds(3));
    Status st = co_await seedRoutes(seedCtx, cfg, svc.accountRouteSets);
    if (!st.ok()) {
      log::warn("aster: initial route seed: {}", st.error().text);
      routesSeeded = false;
    }
  }

  // Phase 5: reconciliation of each route's open orders, one route after another, each bounded
  // to 10 s; then the exchange orders no hub order claims, when all the routes are known.
  for (const auto& [accountID, routes] : svc.accountRouteSets) {
    auto m = svc.accountManagers.find(accountID);
    if (m == svc.accountManagers.end()) continue;
    co_await reconcileRoutes(ctx, m->second, routes->snapshot(), kReconcileRouteBound,
                             routesSeeded ? UnclaimedCheck::on : UnclaimedCheck::off);
  }

  // Phase 6: fee-ledger seed of every account and symbol of its routes.
  SeededSymbols seeded = co_await seedFeeLedgers(ctx, cfg, svc.accountRouteSets, svc.accountFeeChs, svc.accountExchanges);

  // Phase 7: routes manager. When the route fetch above failed, reconciliation and the fee-ledger
  // seed found no routes: the manager does both for each route when it learns of it.
  RoutesManagerOptions rmOpts;
  rmOpts.lateRoutes = !routesSeeded;
  for (const auto& [accountID, manager] : svc.accountManagers) rmOpts.managers[accountID] = manager;
  spawn(ctx, runRoutesManager(ctx, cfg, svc.accountRouteSets, svc.accountFeeChs, std::move(seeded), svc.accountExchanges,
                              svc.routeChanges, std::move(rmOpts)));

  // Phase 8: market tasks, per symbol in configuration order.
  for (const auto& sym : cfg.Symbols) {
    auto& depth = *svc.depthQueues.emplace_back(std::make_unique<DepthEventQueue>(kDepthQueueCapacity));
    auto& trades = *svc.tradeQueues.emplace_back(std::make_unique<AggTradeQueue>(kAggTradeQueueCapacity));
    svc.ws->subscribeDepth(sym.AsterSymbol, depth);
    svc.ws->subscribeAggTrade(sym.AsterSymbol, trades);
    spawn(ctx, runMarket(ctx, cfg, sym, depth, trades, svc.livePrices[sym.Symbol], svc.outbound));
  }

  // Phase 9: stream tasks.
  spawn(ctx, svc.ws->run(ctx));
  spawn(ctx, svc.venueStatus->run(ctx));
  spawn(ctx, runTradingCommands(ctx, svc.desk, &svc.conn->tradingCh));

  // A standby that wins the hub link later tracks what the other instance placed meanwhile:
  // every route's open orders are reconciled again, as above, before any command is taken.
  svc.conn->onTakeOver([&svc](Context c) -> asio::awaitable<void> {
    for (const auto& [accountID, routes] : svc.accountRouteSets) {
      auto m = svc.accountManagers.find(accountID);
      if (m == svc.accountManagers.end()) continue;
      co_await reconcileRoutes(c, m->second, routes->snapshot());
    }
  });

  // Phase 10: the hub connection's reconnect loop is the main task. Start-up has finished:
  // systemd (Type=notify) counts the service as started now, and its watchdog runs from here.
  if (svc.endpoint) svc.endpoint->setReady();
  if (Status st = sdnotify::notify("READY=1"); !st.ok()) log::warn("systemd: {}", st.error().text);
  if (auto wd = sdnotify::watchdogInterval(); wd > Clock::duration::zero()) spawn(ctx, sdnotify::runWatchdog(ctx, wd));
  if (cfg.CancelOnHubLossSeconds > 0)
    spawn(ctx, runHubLossWatch(ctx, svc.desk, &svc.outbound, std::chrono::seconds(cfg.CancelOnHubLossSeconds),
                               parseTradingState(cfg.HubLossState).value_or(TradingState::halted)));
  co_await svc.conn->reconnectLoop(ctx, cfg);
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that closes its end must fail the write on it, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Phase 0: command line, configuration, identity.
  CommandLine cl = parseCommandLine(argc, argv);
  if (cl.exitCode >= 0) {
    // Asked-for text (usage, version) is output; a mistake's text goes with the errors.
    std::fputs(cl.output.c_str(), cl.exitCode == 0 ? stdout : stderr);
    return cl.exitCode;
  }
  if (cl.checkConfig) return runConfigCheck(cl.configPath, std::cout);

  // Under systemd the journal reads each line's priority from its "<N>" prefix.
  log::setJournal(log::stderrIsJournal());
  ConfigNotes notes;
  auto loaded = loadConfig(cl.configPath, &notes);
  if (!loaded.ok()) fatal("aster: config: " + loaded.error().text);
  const Config cfg = std::move(loaded).value();
  // A format that is not one (warned of below) leaves the lines as text.
  if (auto format = log::parseFormat(cfg.LogFormat)) log::setFormat(*format);
  // What -check-config refuses, start-up runs with: each mistake is one warning line.
  if (notes.missingFile) log::line(log::Level::warn, "config: " + missingFileText(cl.configPath));
  for (const auto& k : notes.unknownKeys) log::line(log::Level::warn, "config: " + k);
  for (const auto& p : valueProblems(cfg)) log::line(log::Level::warn, "config: " + p);
  for (const auto& k : notes.literalKeys) log::line(log::Level::warn, "config: " + literalKeyText(k));
  if (cfg.Symbols.empty()) fatal("aster: no symbols configured");
  const auto accounts = cfg.resolvedAccounts();
  log::info("aster: venue={} accounts={} symbols={} chain_id={}", cfg.Venue, accounts.size(), cfg.Symbols.size(),
            cfg.Domain.ChainID);
  if (auto warning = plainTextKeyWarning(cfg.ZentoryWSURL, cfg.ZentoryAPIKey); !warning.empty())
    log::line(log::Level::warn, warning);

  // The process-wide cancellation, raised by the first SIGINT or SIGTERM; later ones are
  // absorbed while the signal set lives.
  asio::io_context io(1);
  Context root = Context::background(io.get_executor()).withCancel();
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // With cancel_on_shutdown the first signal cancels every open order first (the service runs on
  // meanwhile, so the hub hears of each); a second signal stops at once.
  bool cancelling = false;
  std::function<void(boost::system::error_code, int)> onSignal = [&](boost::system::error_code ec, int) {
    if (ec) return;
    if (!root.done() && !cancelling) {
      if (Status st = sdnotify::notify("STOPPING=1"); !st.ok()) log::warn("systemd: {}", st.error().text);
      if (cfg.CancelOnShutdown && gService && gService->desk && !gService->desk->managers.empty()) {
        cancelling = true;
        auto bounded = Context::background(io.get_executor()).withTimeout(kShutdownCancelDeadline + std::chrono::seconds(2));
        asio::co_spawn(io, cancelAtShutdown(bounded, gService->desk), [&](std::exception_ptr) { root.cancel(); });
        signals.async_wait(onSignal);
        return;
      }
    }
    root.cancel();
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);

  bool finished = false;
  asio::co_spawn(io, runService(root, cfg, accounts), [&](std::exception_ptr ep) {
    finished = true;
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        fatal(std::string("aster: ") + e.what());
      } catch (...) {
        fatal("aster: unknown exception");
      }
    }
    signals.cancel();
  });
  if (cfg.BusyPollUs > 0)
    log::info("aster: busy_poll_us={}: the event loop polls for up to {}us after its last work instead of sleeping",
              cfg.BusyPollUs, cfg.BusyPollUs);
  runLoop(io, [&] { return finished; }, std::chrono::microseconds(std::max<int64_t>(cfg.BusyPollUs, 0)));

  // Phase 11: nothing is waited for or flushed.
  log::line(log::Level::info, "aster: stopped");
  return 0;
}
