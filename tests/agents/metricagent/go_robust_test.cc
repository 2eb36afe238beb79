#include "agents/metricagent/go_robust.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/chans/chans.h"
#include "core/loop/pool.h"
#include "core/panic/panic.h"
#include "core/redis/redis.h"
#include "support/redis_server.h"

namespace qz::metricagent {
namespace {

std::unique_ptr<Runtime> startRuntime() {
  auto rt = Runtime::Start();
  if (!rt) {
    throw std::runtime_error(rt.error().Message());
  }
  return std::move(*rt);
}

// A crashed coroutine starts afresh on the task loop, on the loop's thread.
TEST(GoRobustTest, RestartsACrashedTaskOnTheTaskLoop) {
  robustlyOptions.PrintStack = false;
  const std::unique_ptr<Runtime> rt = startRuntime();
  std::atomic<int> calls{0};
  std::atomic<int> onLoop{0};
  chans::Signal done;
  rt->GoRobust([&]() -> loop::Task<void> {
    onLoop += rt->Loop().InLoopThread() ? 1 : 0;
    co_await loop::Yield(rt->Loop());
    if (++calls < 3) {
      throw Panic("crash");
    }
    done.Close();
  });
  done.Wait();
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(onLoop.load(), 3);
}

// Borrows from the pool on the task loop's local lane and reports the connection's client id,
// or the error.
loop::Task<void> borrowOnLocalLane(Runtime& rt, redis::Pool& pool,
                                   std::shared_ptr<chans::Chan<std::string>> out) {
  std::unique_ptr<redis::Pooled> conn = co_await pool.Get(rt.Loop(), rt.LocalBlockingCalls());
  const std::string_view id = "ID";
  loop::Task<Result<redis::Reply>> asked = conn->Do(rt.Loop(), "CLIENT", {id});
  const Result<redis::Reply> r = co_await std::move(asked);
  std::string shown = r ? std::to_string(r->integer) : std::string("error: ") + r.error().Message();
  out->Offer(std::move(shown));
}

// The two lanes are apart: with every thread of the API's lane held by a request that does not
// return (and more queued behind them), a connection the server has killed is replaced at the
// next borrow, the name look-up of its dial running on the local lane.
TEST(TaskLoopLanesTest, RedisDialsWhileTheHttpLaneIsFull) {
  testing::RedisServer server;
  const std::string address = server.Address();
  const redis::TestFunc ping = [](loop::Loop& l, redis::Conn& c,
                                  clock::TimePoint) -> loop::Task<std::optional<Error>> {
    auto r = co_await c.Do(l, "PING");
    co_return r ? std::nullopt : std::optional<Error>(r.error());
  };
  redis::Pool pool(
      [address](loop::Loop& l, loop::BlockingPool& b) { return redis::Dial(l, b, address); }, ping);
  // After the pool: the loop and its lanes go first, with the tasks that borrow from it.
  const std::unique_ptr<Runtime> rt = startRuntime();
  using Out = std::shared_ptr<chans::Chan<std::string>>;
  const auto borrow = [&rt, &pool]() -> Out {
    auto out = std::make_shared<chans::Chan<std::string>>(1);
    rt->Loop().Post(
        [&rt, &pool, out] { loop::Spawn(rt->Loop(), borrowOnLocalLane(*rt, pool, out)); });
    return out;
  };
  const auto within = [](const Out& out, std::chrono::seconds limit) {
    bool timedOut = false;
    return out->RecvUntil(std::chrono::steady_clock::now() + limit, &timedOut);
  };
  const std::optional<std::string> first = within(borrow(), std::chrono::seconds(30));
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->rfind("error", 0), std::string::npos) << *first;
  server.Cli({"CLIENT", "KILL", "ID", *first});

  struct Held {
    chans::Chan<int> entered{8};
    chans::Signal release;
  };
  auto held = std::make_shared<Held>();
  for (int i = 0; i < 6; ++i) {
    rt->BlockingCalls().Submit([held] {
      held->entered.Send(1);
      held->release.Wait();
    });
  }
  for (int i = 0; i < 4; ++i) {  // the lane's every thread; two more calls wait in its queue
    ASSERT_TRUE(held->entered.Recv().has_value());
  }

  // The killed connection fails its borrow test, and a new one is dialled.
  const Out pending = borrow();
  std::optional<std::string> again = within(pending, std::chrono::seconds(20));
  held->release.Close();
  if (!again) {
    ADD_FAILURE() << "the dial waited for the API's lane";
    pending->Recv();
    return;
  }
  EXPECT_EQ(again->rfind("error", 0), std::string::npos) << *again;
  EXPECT_NE(*again, *first);
}

TEST(GoRobustDeathTest, GivingUpEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  robustlyOptions = robustly::RunOptions{.RateLimit = 1, .Timeout = std::chrono::nanoseconds(1)};
  EXPECT_EXIT(
      {
        const std::unique_ptr<Runtime> rt = startRuntime();
        rt->GoRobust([&rt]() -> loop::Task<void> {
          co_await loop::Sleep(rt->Loop(), std::chrono::milliseconds(1));
          throw Panic("always");
        });
        for (;;) {
          std::this_thread::sleep_for(std::chrono::seconds(1));
        }
      },
      ::testing::ExitedWithCode(2), "panic: giving up after [0-9]+ errors at");
}

}  // namespace
}  // namespace qz::metricagent
