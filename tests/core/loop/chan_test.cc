#include "core/loop/chan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/chans/chans.h"
#include "core/loop/loop.h"
#include "core/loop/task.h"
#include "core/panic/panic.h"
#include "loop_testing.h"

namespace qz::loop {
namespace {

using namespace std::chrono_literals;

using test_util::newLoop;

Task<std::vector<int>> drain(Loop& loop, chans::Chan<int>& ch) {
  std::vector<int> got;
  while (auto v = co_await Recv(loop, ch)) {
    got.push_back(*v);
  }
  co_return got;
}

// A thread hands values to a coroutine and closes the channel; every value arrives in order,
// then the close ends the loop over them. Unbuffered, each hand-over meets a parked coroutine
// or a parked thread, so both wake-up paths across threads are taken many times.
TEST(ChanWaitTest, ValuesAndCloseFromAnotherThreadReachACoroutine) {
  for (size_t cap : {size_t{0}, size_t{1}, size_t{16}}) {
    auto loop = newLoop();
    chans::Chan<int> ch(cap);
    constexpr int kValues = 5000;
    std::thread sender([&] {
      for (int i = 0; i < kValues; ++i) {
        ch.Send(i);
      }
      ch.Close();
    });
    const std::vector<int> got = BlockOn(*loop, drain(*loop, ch));
    sender.join();
    ASSERT_EQ(got.size(), size_t{kValues}) << "capacity " << cap;
    for (int i = 0; i < kValues; ++i) {
      ASSERT_EQ(got[static_cast<size_t>(i)], i) << "capacity " << cap;
    }
  }
}

Task<int> sendAll(Loop& loop, chans::Chan<int>& ch, int n) {
  for (int i = 0; i < n; ++i) {
    co_await Send(loop, ch, i);
  }
  ch.Close();
  co_return n;
}

// The other direction: a coroutine sends, a thread receives; a full channel parks the
// coroutine until the thread takes a value.
TEST(ChanWaitTest, CoroutineSendsToAThread) {
  for (size_t cap : {size_t{0}, size_t{2}}) {
    auto loop = newLoop();
    chans::Chan<int> ch(cap);
    std::vector<int> got;
    std::thread receiver([&] {
      while (auto v = ch.Recv()) {
        got.push_back(*v);
      }
    });
    EXPECT_EQ(BlockOn(*loop, sendAll(*loop, ch, 3000)), 3000);
    receiver.join();
    ASSERT_EQ(got.size(), 3000u) << "capacity " << cap;
    EXPECT_EQ(got.back(), 2999);
  }
}

// On the loop's own thread a send that completes a parked coroutine only queues it: the
// receiver goes on in the loop's next pass, after the sender's step, and each of several
// receivers gets its value (the ticker's fan-out to tasks on queues of one).
TEST(ChanWaitTest, SendOnTheLoopThreadQueuesTheReceiver) {
  auto loop = newLoop();
  std::vector<std::unique_ptr<chans::Chan<int>>> queues;
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    queues.push_back(std::make_unique<chans::Chan<int>>(1));
  }
  auto receiver = [&](chans::Chan<int>& q) -> Task<void> {
    while (auto v = co_await Recv(*loop, q)) {
      order.push_back("got " + std::to_string(*v));
    }
  };
  for (auto& q : queues) {
    Spawn(*loop, receiver(*q));
  }
  auto fanOut = [&]() -> Task<void> {
    co_await Yield(*loop);  // every receiver is parked by now
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(queues[static_cast<size_t>(i)]->Offer(i));
    }
    order.push_back("sent");
    const uint64_t passes = loop->Passes();
    co_await Yield(*loop);  // behind the receivers, which were queued first
    EXPECT_EQ(loop->Passes(), passes + 1);
    for (auto& q : queues) {
      q->Close();
    }
    co_await Yield(*loop);
  };
  BlockOn(*loop, fanOut());
  EXPECT_EQ(order, (std::vector<std::string>{"sent", "got 0", "got 1", "got 2"}));
}

Task<std::vector<int>> selectResults(Loop& loop, chans::Chan<int>& a, chans::Signal& stop) {
  std::vector<int> results;
  std::optional<int> v;
  // Ready at once: the first case that can complete wins.
  results.push_back(co_await Select(loop, a.RecvCase(&v), stop.RecvCase()));
  results.push_back(v.value_or(-100));
  // Nothing ready: the deadline ends the wait, with nothing taken.
  results.push_back(co_await SelectUntil(loop, MonoClock::now() + 5ms, a.RecvCase(&v)));
  // A deadline already past, with nothing ready.
  results.push_back(co_await SelectUntil(loop, MonoClock::now() - 1s, a.RecvCase(&v)));
  // Woken by the close of the second case.
  loop.After(1ms, [&] { stop.Close(); });
  results.push_back(co_await Select(loop, a.RecvCase(&v), stop.RecvCase()));
  co_return results;
}

TEST(ChanWaitTest, SelectTakesTheFirstReadyCaseOrEndsAtItsDeadline) {
  auto loop = newLoop();
  chans::Chan<int> a(1);
  chans::Signal stop;
  a.Send(7);
  EXPECT_EQ(BlockOn(*loop, selectResults(*loop, a, stop)), (std::vector<int>{0, 7, -1, -1, 1}));
  // A wait that ended leaves nothing parked: an unbuffered send finds no receiver.
  chans::Chan<int> unbuffered(0);
  auto once = [&]() -> Task<int> {
    co_return co_await SelectUntil(*loop, MonoClock::now() + 1ms, unbuffered.RecvCase(nullptr));
  };
  EXPECT_EQ(BlockOn(*loop, once()), -1);
  EXPECT_FALSE(unbuffered.Offer(1));
}

// A close ends a parked sender, and a send on a closed channel ends at once: Send crashes,
// SendUnlessClosed reports it.
TEST(ChanWaitTest, CloseEndsSenders) {
  auto loop = newLoop();
  auto unlessClosed = [&](chans::Chan<int>& ch) -> Task<bool> {
    co_return co_await SendUnlessClosed(*loop, ch, 1);
  };
  auto plain = [&](chans::Chan<int>& ch) -> Task<bool> { co_return co_await Send(*loop, ch, 2); };
  for (bool parked : {true, false}) {
    chans::Chan<int> a(0), b(0);
    if (parked) {
      loop->After(1ms, [&] { a.Close(); });
    } else {
      a.Close();
      b.Close();
    }
    EXPECT_FALSE(BlockOn(*loop, unlessClosed(a))) << parked;
    if (parked) {
      loop->After(1ms, [&] { b.Close(); });
    }
    EXPECT_THROW(BlockOn(*loop, plain(b)), Panic) << parked;
  }
}

Task<void> parkedReceiver(Loop& loop, chans::Chan<std::unique_ptr<int>>& ch) {
  (void)co_await Recv(loop, ch);
}

Task<void> parkedSender(Loop& loop, chans::Chan<std::unique_ptr<int>>& ch) {
  co_await Send(loop, ch, std::make_unique<int>(1));
}

// Frames destroyed mid-wait take their waiters off the channels, while another thread keeps
// sending and receiving on them: nothing is handed to a frame that is gone (ASan and TSan
// watch this), and nothing stays parked.
TEST(ChanWaitTest, DestroyedWaitsLeaveTheChannels) {
  chans::Chan<std::unique_ptr<int>> toLoop(0), fromLoop(0);
  chans::AtomicBool done;
  std::thread peer([&] {
    while (!done.Get()) {
      (void)toLoop.TrySend(std::make_unique<int>(2));
      std::unique_ptr<int> v;
      (void)fromLoop.TryRecv(&v);
    }
  });
  for (int round = 0; round < 300; ++round) {
    auto loop = newLoop();
    for (int i = 0; i < 4; ++i) {
      Spawn(*loop, parkedReceiver(*loop, toLoop));
      Spawn(*loop, parkedSender(*loop, fromLoop));
    }
    auto someRounds = [&]() -> Task<void> {
      for (int i = 0; i < round % 5; ++i) {
        co_await Yield(*loop);
      }
    };
    BlockOn(*loop, someRounds());
  }
  done.Set(true);
  peer.join();
  EXPECT_FALSE(toLoop.Offer(std::make_unique<int>(3)));
  std::unique_ptr<int> v;
  EXPECT_EQ(fromLoop.TryRecv(&v), chans::RecvOutcome::kEmpty);
}

}  // namespace
}  // namespace qz::loop
