#include "core/chans/chans.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace qz::chans {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, BufferedIsFirstInFirstOut) {
  Chan<int> ch(3);
  ch.Send(1);
  ch.Send(2);
  EXPECT_TRUE(ch.Offer(3));
  EXPECT_FALSE(ch.Offer(4));  // full
  EXPECT_EQ(ch.Len(), 3u);
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  int v = 0;
  EXPECT_EQ(ch.TryRecv(&v), RecvOutcome::kEmpty);
}

TEST(ChanTest, CloseDrainsThenReportsClosed) {
  Chan<std::string> ch(2);
  ch.Send("a");
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  EXPECT_EQ(ch.Recv(), "a");
  EXPECT_EQ(ch.Recv(), std::nullopt);
  std::string v;
  EXPECT_EQ(ch.TryRecv(&v), RecvOutcome::kClosed);
}

TEST(ChanTest, SendOnClosedChannelIsACrash) {
  Chan<int> ch(1);
  ch.Close();
  EXPECT_THROW(ch.Send(1), Panic);
  EXPECT_THROW(ch.Offer(1), Panic);
}

TEST(ChanTest, CloseCrashesBlockedSender) {
  Chan<int> ch(0);
  std::atomic<bool> crashed{false};
  std::thread sender([&] {
    try {
      ch.Send(1);
    } catch (const Panic&) {
      crashed = true;
    }
  });
  // Closing before or after the sender parks both end in the crash.
  ch.Close();
  sender.join();
  EXPECT_TRUE(crashed);
}

// The senders for whom a closed channel is news, not a fault: the close is their answer.
TEST(ChanTest, TrySendReportsFullAndClosedInsteadOfCrashing) {
  Chan<int> ch(1);
  EXPECT_EQ(ch.TrySend(1), SendOutcome::kSent);
  EXPECT_EQ(ch.TrySend(2), SendOutcome::kFull);
  ch.Close();
  EXPECT_EQ(ch.TrySend(3), SendOutcome::kClosed);
  EXPECT_EQ(ch.Recv(), 1);  // only the value sent before the close
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(ChanTest, SendUnlessClosedWaitsForRoomAndReportsAClose) {
  Chan<int> ch(1);
  EXPECT_TRUE(ch.SendUnlessClosed(1));
  std::atomic<int> delivered{-1};
  std::thread second([&] { delivered = ch.SendUnlessClosed(2) ? 1 : 0; });
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);  // the waiting sender got through
  second.join();
  EXPECT_EQ(delivered.load(), 1);

  // Closing before or after the sender parks: either way it learns of the close, no crash.
  std::atomic<int> third{-1};
  std::thread sender([&] {
    ch.Send(3);  // fills the buffer
    third = ch.SendUnlessClosed(4) ? 1 : 0;
  });
  while (ch.Len() == 0) {
    std::this_thread::yield();
  }
  ch.Close();
  sender.join();
  EXPECT_EQ(third.load(), 0);
  EXPECT_FALSE(ch.SendUnlessClosed(5));
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(ChanTest, CloseWakesBlockedReceiver) {
  Chan<int> ch(0);
  std::optional<int> got = 7;
  std::thread receiver([&] { got = ch.Recv(); });
  ch.Close();
  receiver.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(ChanTest, UnbufferedSendWaitsForReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.Offer(1));  // nobody receives
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ch.Send(42);
    sent = true;
  });
  EXPECT_EQ(ch.Recv(), 42);
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(ChanTest, UnbufferedOfferReachesWaitingReceiver) {
  Chan<int> ch(0);
  std::optional<int> got;
  std::thread receiver([&] { got = ch.Recv(); });
  // The offer succeeds only once the receiver is parked; retry until then.
  while (!ch.Offer(5)) {
    std::this_thread::yield();
  }
  receiver.join();
  EXPECT_EQ(got, 5);
}

TEST(ChanTest, FullBufferBlocksSenderUntilReceive) {
  Chan<int> ch(1);
  ch.Send(1);
  std::thread sender([&] { ch.Send(2); });
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  sender.join();
}

TEST(ChanTest, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kPerProducer = 5000;
  for (size_t capacity : {size_t{0}, size_t{1}, size_t{64}}) {
    SCOPED_TRACE(capacity);
    Chan<int> ch(capacity);
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&] {
        while (auto v = ch.Recv()) {
          seen[static_cast<size_t>(*v)]++;
        }
      });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          ch.Send(p * kPerProducer + i);
        }
      });
    }
    for (auto& t : producers) {
      t.join();
    }
    ch.Close();
    for (auto& t : consumers) {
      t.join();
    }
    for (size_t i = 0; i < seen.size(); ++i) {
      ASSERT_EQ(seen[i].load(), 1) << "value " << i;
    }
  }
}

// Receivers whose deadlines run out while offers arrive: a waiter is notified after the
// lock is released, when it may already have timed out and left, so this exercises that
// window under the sanitizers; every accepted offer reaches exactly one receiver.
TEST(SelectTest, DeadlinesRacingOffersLoseNothing) {
  constexpr int kReceivers = 4;
  constexpr int kAccepted = 2000;
  Chan<int> ch(0);
  std::atomic<int> received{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.emplace_back([&] {
      while (!done.load()) {
        bool timedOut = false;
        if (ch.RecvUntil(std::chrono::steady_clock::now() + 20us, &timedOut)) {
          received++;
        }
      }
    });
  }
  // Offers succeed only while a receiver waits; keep offering until enough went through (the
  // bound only keeps a broken channel from hanging the test).
  int accepted = 0;
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  for (int i = 0; accepted < kAccepted && std::chrono::steady_clock::now() < giveUp; ++i) {
    accepted += ch.Offer(i) ? 1 : 0;
  }
  done = true;
  for (auto& t : receivers) {
    t.join();
  }
  EXPECT_EQ(accepted, kAccepted);
  EXPECT_EQ(received.load(), accepted);
}

TEST(SelectTest, TakesTheReadyCase) {
  Chan<int> a(1);
  Chan<std::string> b(1);
  b.Send("x");
  std::optional<int> va;
  std::optional<std::string> vb;
  EXPECT_EQ(Select({a.RecvCase(&va), b.RecvCase(&vb)}), 1);
  EXPECT_EQ(vb, "x");
  EXPECT_EQ(TrySelect({a.RecvCase(&va), b.RecvCase(&vb)}), -1);
}

TEST(SelectTest, DeadlinePassesWhenNothingArrives) {
  Chan<int> a(0);
  Signal s;
  std::optional<int> va;
  EXPECT_EQ(Select({a.RecvCase(&va), s.RecvCase()}, std::chrono::steady_clock::now() + 10ms), -1);
  // A deadline already past still completes a ready case.
  s.Close();
  EXPECT_EQ(Select({a.RecvCase(&va), s.RecvCase()}, std::chrono::steady_clock::now() - 1s), 1);
}

TEST(SelectTest, WakesOnSendToAnyCaseAndTakesOnlyOneValue) {
  Chan<int> a(0);
  Chan<int> b(0);
  std::optional<int> va;
  std::optional<int> vb;
  int fired = -1;
  std::thread selector([&] { fired = Select({a.RecvCase(&va), b.RecvCase(&vb)}); });
  b.Send(9);  // waits until the selector takes it
  selector.join();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(vb, 9);
  EXPECT_FALSE(va.has_value());
  // The selector no longer waits on a: an offer there finds no receiver.
  EXPECT_FALSE(a.Offer(1));
}

TEST(SelectTest, ManySelectorsShareTwoChannels) {
  Chan<int> a(0);
  Chan<int> b(4);
  Signal stop;
  std::atomic<long> sum{0};
  std::vector<std::thread> selectors;
  for (int i = 0; i < 4; ++i) {
    selectors.emplace_back([&] {
      for (;;) {
        std::optional<int> va;
        std::optional<int> vb;
        switch (Select({a.RecvCase(&va), b.RecvCase(&vb), stop.RecvCase()})) {
          case 0:
            sum += *va;
            break;
          case 1:
            sum += *vb;
            break;
          default:
            return;
        }
      }
    });
  }
  std::thread pa([&] {
    for (int i = 1; i <= 2000; ++i) {
      a.Send(i);
    }
  });
  std::thread pb([&] {
    for (int i = 1; i <= 2000; ++i) {
      b.Send(i);
    }
  });
  pa.join();
  pb.join();
  // Everything buffered in b is taken before the selectors see the stop: drain first.
  while (b.Len() > 0) {
    std::this_thread::yield();
  }
  stop.Close();
  for (auto& t : selectors) {
    t.join();
  }
  EXPECT_EQ(sum.load(), 2 * 2000L * 2001 / 2);
}

TEST(SignalTest, CloseReleasesAllWaiters) {
  Signal s;
  EXPECT_FALSE(s.WaitUntil(std::chrono::steady_clock::now() + 1ms));
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] { s.Wait(); });
  }
  EXPECT_TRUE(s.Close());
  EXPECT_FALSE(s.Close());
  for (auto& t : waiters) {
    t.join();
  }
  EXPECT_TRUE(s.Closed());
  EXPECT_TRUE(s.WaitUntil(std::chrono::steady_clock::now()));
}

TEST(AtomicBoolTest, SetReturnsPreviousValue) {
  auto b = NewAtomicBool(true);
  EXPECT_TRUE(b->Get());
  EXPECT_TRUE(b->Set(false));
  EXPECT_FALSE(b->Set(false));
  EXPECT_FALSE(b->Get());
}

}  // namespace
}  // namespace qz::chans
