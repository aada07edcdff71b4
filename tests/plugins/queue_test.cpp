// A message for each of many plugin queues at once: the sleeping receivers wake one another,
// so a wake-up the relay forgets leaves a receiver asleep for good (its wait here is an hour
// on the real clock). Every receiver must get its message, in order after what it already
// had, with full and closed queues answered as a single send answers them.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "plugins/runtime/queue.hpp"
#include "util/async/wake_batch.hpp"

namespace tessoray::plugins {
namespace {
using namespace std::chrono_literals;

// A receiver thread: takes `want` messages from its queue, each with a wait of an hour, and
// reports the events' names in the order received.
struct Receiver {
  std::shared_ptr<PluginQueue> queue;
  std::future<std::vector<std::string>> got;
  Receiver(util::Clock& clock, std::size_t want, std::size_t capacity = PluginQueue::kQueueCapacity)
      : queue(std::make_shared<PluginQueue>(clock, capacity)) {
    got = std::async(std::launch::async, [q = queue, want] {
      std::vector<std::string> names;
      while (names.size() < want) {
        PluginMessage m;
        auto r = q->recv(m, 1h);
        if (r == PluginQueue::Recv::Disconnected) break;
        if (r == PluginQueue::Recv::Message) names.push_back(std::get<msg::Event>(m).name);
      }
      return names;
    });
  }
  // Real-time bound only, so that a lost wake-up fails the test instead of hanging it.
  std::optional<std::vector<std::string>> result() {
    if (got.wait_for(20s) != std::future_status::ready) {
      queue->disconnect();  // lets the thread end
      return std::nullopt;
    }
    return got.get();
  }
};

std::vector<std::shared_ptr<PluginQueue>> queues_of(const std::vector<std::unique_ptr<Receiver>>& rs) {
  std::vector<std::shared_ptr<PluginQueue>> out;
  for (auto& r : rs) out.push_back(r->queue);
  return out;
}

PluginMessage event(std::string name) { return msg::Event{std::move(name), nullptr}; }

TEST(PluginQueueRelay, EverySleepingReceiverWakesWithItsOwnMessage) {
  util::SystemClock clock;
  for (std::size_t n : {1u, 2u, 3u, 4u, 7u, 20u, 41u}) {
    std::vector<std::unique_ptr<Receiver>> rs;
    for (std::size_t i = 0; i < n; ++i) rs.push_back(std::make_unique<Receiver>(clock, 2));
    for (auto& r : rs) ASSERT_TRUE(r->queue->wait_idle(10s));
    // Two relays in a row: the second finds receivers still owing the first their wake-ups
    // or already awake, and must lose none of them either.
    auto first = PluginQueue::send_each(queues_of(rs), [](std::size_t i) { return event("a" + std::to_string(i)); });
    auto second = PluginQueue::send_each(queues_of(rs), [](std::size_t i) { return event("b" + std::to_string(i)); });
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(first[i], PluginQueue::Sent::Queued);
      EXPECT_EQ(second[i], PluginQueue::Sent::Queued);
      auto got = rs[i]->result();
      ASSERT_TRUE(got) << "receiver " << i << " of " << n << " was never woken";
      EXPECT_EQ(*got, (std::vector<std::string>{"a" + std::to_string(i), "b" + std::to_string(i)})) << n;
    }
  }
}

// Sends made while a wake batch is open (the HTTP engine's answers of one turn) wake each
// sleeping receiver once when the batch closes: none is lost, each receiver gets its own in
// order, and a receiver that went away meanwhile is left alone.
TEST(PluginQueueRelay, SendsInAWakeBatchWakeEveryReceiverWhenItCloses) {
  util::SystemClock clock;
  for (std::size_t n : {1u, 3u, 8u}) {
    std::vector<std::unique_ptr<Receiver>> rs;
    for (std::size_t i = 0; i < n; ++i) rs.push_back(std::make_unique<Receiver>(clock, 3));
    for (auto& r : rs) ASSERT_TRUE(r->queue->wait_idle(10s));
    auto gone = std::make_shared<PluginQueue>(clock);
    {
      util::WakeBatch batch;
      for (int round = 0; round < 3; ++round)
        for (std::size_t i = 0; i < n; ++i)
          EXPECT_EQ(rs[i]->queue->send(event(std::to_string(round) + "-" + std::to_string(i))),
                    PluginQueue::Sent::Queued);
      EXPECT_EQ(gone->send(event("late")), PluginQueue::Sent::Queued);
      gone.reset();  // the batch keeps what it must wake
    }
    for (std::size_t i = 0; i < n; ++i) {
      auto got = rs[i]->result();
      ASSERT_TRUE(got) << "receiver " << i << " of " << n << " was never woken";
      auto s = std::to_string(i);
      EXPECT_EQ(*got, (std::vector<std::string>{"0-" + s, "1-" + s, "2-" + s})) << n;
    }
  }
}

TEST(PluginQueueRelay, BusyFullAndClosedQueuesAreAnsweredAsOneSendWouldBe) {
  util::SystemClock clock;
  std::vector<std::unique_ptr<Receiver>> rs;
  for (int i = 0; i < 6; ++i) rs.push_back(std::make_unique<Receiver>(clock, 2));
  for (auto& r : rs) ASSERT_TRUE(r->queue->wait_idle(10s));
  // A receiver already holding a message (awake, not in the relay), a full queue and a
  // closed one among sleeping receivers.
  auto busy = std::make_shared<PluginQueue>(clock);
  ASSERT_EQ(busy->send(event("earlier")), PluginQueue::Sent::Queued);
  auto full = std::make_shared<PluginQueue>(clock, 1);
  ASSERT_EQ(full->send(event("earlier")), PluginQueue::Sent::Queued);
  auto closed = std::make_shared<PluginQueue>(clock);
  closed->close();
  auto qs = queues_of(rs);
  qs.insert(qs.begin() + 1, busy);
  qs.insert(qs.begin() + 3, full);
  qs.insert(qs.begin() + 5, closed);
  auto sent = PluginQueue::send_each(qs, [](std::size_t i) { return event("m" + std::to_string(i)); });
  ASSERT_EQ(sent.size(), qs.size());
  for (std::size_t i = 0; i < qs.size(); ++i) {
    auto want = qs[i] == full ? PluginQueue::Sent::Full : qs[i] == closed ? PluginQueue::Sent::Closed : PluginQueue::Sent::Queued;
    EXPECT_EQ(sent[i], want) << i;
  }
  EXPECT_EQ(busy->size(), 2u);  // after what it had
  EXPECT_EQ(full->size(), 1u);
  // A second round reaches every sleeping receiver as well.
  PluginQueue::send_each(queues_of(rs), [](std::size_t) { return event("again"); });
  for (std::size_t i = 0, k = 0; i < qs.size(); ++i) {
    if (qs[i] == busy || qs[i] == full || qs[i] == closed) continue;
    auto got = rs[k++]->result();
    ASSERT_TRUE(got) << "receiver at " << i << " was never woken";
    EXPECT_EQ(*got, (std::vector<std::string>{"m" + std::to_string(i), "again"}));
  }
}

TEST(PluginQueueRelay, RelaysFromSeveralSendersAtOnceWakeEveryReceiver) {
  // Senders racing one another: a receiver may be in one relay while another relay finds it
  // still asleep, and each sender's messages reach each receiver in the order sent.
  util::SystemClock clock;
  constexpr std::size_t kReceivers = 24, kSenders = 4, kRounds = 150;
  std::vector<std::unique_ptr<Receiver>> rs;
  for (std::size_t i = 0; i < kReceivers; ++i) rs.push_back(std::make_unique<Receiver>(clock, kSenders * kRounds));
  auto qs = queues_of(rs);
  std::vector<std::thread> senders;
  for (std::size_t s = 0; s < kSenders; ++s)
    senders.emplace_back([&qs, s] {
      for (std::size_t k = 0; k < kRounds; ++k) {
        auto name = std::to_string(s) + ":" + std::to_string(k);
        if (k % 5 == 4)  // now and then one plain send per queue between relays
          for (auto& q : qs) q->send(event(name));
        else
          PluginQueue::send_each(qs, [&](std::size_t) { return event(name); });
      }
    });
  for (auto& t : senders) t.join();
  for (std::size_t i = 0; i < kReceivers; ++i) {
    auto got = rs[i]->result();
    ASSERT_TRUE(got) << "receiver " << i << " was left asleep with work";
    ASSERT_EQ(got->size(), kSenders * kRounds);
    std::vector<std::size_t> next(kSenders, 0);
    for (auto& n : *got) {
      auto colon = n.find(':');
      auto s = std::stoul(n.substr(0, colon));
      EXPECT_EQ(std::stoul(n.substr(colon + 1)), next[s]++) << "receiver " << i;
    }
  }
}

}  // namespace
}  // namespace tessoray::plugins

namespace tessoray::plugins {
namespace {

// Counted values wait by their memory as well as by their number; what isn't counted (and
// Stop) is still taken when the counted ones fill the bound, and a message taken out frees
// its bytes.
TEST(PluginQueueBytes, CountedValuesAreBoundByTheirMemory) {
  util::VirtualClock clock;
  PluginQueue q(clock);
  boost::json::array big;
  for (int i = 0; i < 1000; ++i) big.emplace_back(std::string(100, 'b'));
  const auto value = SharedJson::counted(big);
  ASSERT_GT(value.bytes(), 100'000u);
  std::size_t queued = 0;
  while (q.send(msg::Event{"bus:big", value}) == PluginQueue::Sent::Queued) ++queued;
  EXPECT_EQ(queued, PluginQueue::kQueueBytes / value.bytes());
  EXPECT_EQ(q.bytes(), queued * value.bytes());
  EXPECT_EQ(q.send(msg::Event{"plain", SharedJson(big)}), PluginQueue::Sent::Queued);
  EXPECT_EQ(q.send(msg::Stop{}), PluginQueue::Sent::Queued);
  PluginMessage m;
  ASSERT_EQ(q.recv(m, std::chrono::milliseconds(0)), PluginQueue::Recv::Message);
  EXPECT_EQ(q.bytes(), (queued - 1) * value.bytes());
  EXPECT_EQ(q.send(msg::Event{"bus:big", value}), PluginQueue::Sent::Queued);
  q.close();
  EXPECT_EQ(q.bytes(), 0u);
}

}  // namespace
}  // namespace tessoray::plugins

namespace tessoray::plugins {
namespace {

std::vector<boost::json::value> numbered(std::size_t n) {
  std::vector<boost::json::value> out;
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(static_cast<std::int64_t>(i));
  return out;
}

// Many events of one name go to every queue as one message built once, and the queue's bound
// counts each event: what finds room is queued, first ones first, and the rest dropped, as if
// they had been sent one by one.
TEST(PluginQueueEvents, ABatchIsOneSharedMessageCountedPerEvent) {
  util::VirtualClock clock;
  struct Case {
    const char* label;
    std::size_t capacity, waiting, batch;
    std::size_t queued, dropped;
  } cases[] = {
      {"room for all", 10, 2, 8, 8, 0},
      {"room for some", 10, 7, 8, 3, 5},
      {"full", 10, 10, 8, 0, 8},
      {"a single event goes as a plain one", 10, 0, 1, 1, 0},
      {"a single event on a full queue", 10, 10, 1, 0, 1},
  };
  for (const auto& c : cases) {
    auto a = std::make_shared<PluginQueue>(clock, c.capacity);
    auto b = std::make_shared<PluginQueue>(clock, c.capacity);
    for (std::size_t i = 0; i < c.waiting; ++i) ASSERT_EQ(a->send(event("earlier")), PluginQueue::Sent::Queued);
    auto dropped = PluginQueue::send_events({a, b}, "points.change", numbered(c.batch));
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0], c.dropped) << c.label;
    EXPECT_EQ(dropped[1], 0u) << c.label;  // the empty queue takes the whole batch
    // What a took: the earlier messages, then the first events of the batch, in order.
    PluginMessage m;
    for (std::size_t i = 0; i < c.waiting; ++i) ASSERT_EQ(a->recv(m, std::chrono::milliseconds(0)), PluginQueue::Recv::Message);
    std::vector<std::int64_t> got;
    const std::vector<boost::json::value>* from_a = nullptr;
    while (a->recv(m, std::chrono::milliseconds(0)) == PluginQueue::Recv::Message) {
      if (auto* e = std::get_if<msg::Event>(&m)) {
        EXPECT_EQ(e->name, "points.change");
        got.push_back(e->payload->as_int64());
      } else {
        auto& es = std::get<msg::Events>(m);
        EXPECT_EQ(es.name, "points.change");
        from_a = es.payloads.get();
        for (std::size_t i = 0; i < es.count; ++i) got.push_back((*es.payloads)[i].as_int64());
      }
    }
    std::vector<std::int64_t> want;
    for (std::size_t i = 0; i < c.queued; ++i) want.push_back(static_cast<std::int64_t>(i));
    EXPECT_EQ(got, want) << c.label;
    // b got the whole batch as one message (a lone event as a plain one), holding the very
    // payloads a was given: built once, shared.
    ASSERT_EQ(b->size(), 1u) << c.label;
    ASSERT_EQ(b->recv(m, std::chrono::milliseconds(0)), PluginQueue::Recv::Message);
    if (c.batch == 1) {
      EXPECT_TRUE(std::holds_alternative<msg::Event>(m)) << c.label;
    } else {
      auto& es = std::get<msg::Events>(m);
      EXPECT_EQ(es.count, c.batch) << c.label;
      if (c.queued > 0) {
        EXPECT_EQ(es.payloads.get(), from_a) << c.label;
      }
    }
  }
}

// A batch that was queued holds its events' room until it is taken: the queue is full behind
// it, and taking it frees all of that room at once.
TEST(PluginQueueEvents, AQueuedBatchHoldsRoomForEachOfItsEvents) {
  util::VirtualClock clock;
  auto q = std::make_shared<PluginQueue>(clock, 10);
  EXPECT_EQ(PluginQueue::send_events({q}, "points.change", numbered(10)), std::vector<std::size_t>{0});
  EXPECT_EQ(q->send(event("later")), PluginQueue::Sent::Full);
  EXPECT_EQ(q->send(msg::Stop{}), PluginQueue::Sent::Queued);  // Stop is always taken
  PluginMessage m;
  ASSERT_EQ(q->recv(m, std::chrono::milliseconds(0)), PluginQueue::Recv::Message);
  ASSERT_TRUE(std::holds_alternative<msg::Events>(m));
  for (int i = 0; i < 9; ++i) EXPECT_EQ(q->send(event("later")), PluginQueue::Sent::Queued) << i;
  EXPECT_EQ(q->send(event("later")), PluginQueue::Sent::Full);
  // A closed queue takes nothing and reports nothing dropped.
  q->close();
  EXPECT_EQ(PluginQueue::send_events({q}, "points.change", numbered(3)), std::vector<std::size_t>{0});
}

}  // namespace
}  // namespace tessoray::plugins
