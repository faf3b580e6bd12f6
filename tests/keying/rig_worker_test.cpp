// The rig's worker against a rigctld stand-in that answers late, wrongly or never: the newest
// wanted state goes out, "T 0" follows every error, and the way out says "T 0". Also under
// ThreadSanitizer.
#include "keying/rig_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "keying/keying_fakes.h"

namespace clatterbox {
namespace {

using namespace test;

class RigWorkerTest : public ::testing::Test {
  protected:
    std::unique_ptr<RigWorker> start() {
        RigHooks hooks;
        hooks.changed = [this] { ++changes; };
        hooks.note = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(notes_mutex);
            notes.push_back(line);
        };
        return std::make_unique<RigWorker>(std::make_unique<ScriptedRig>(rig), "127.0.0.1:4532",
                                           std::move(hooks));
    }
    std::vector<bool> said() {
        std::lock_guard<std::mutex> lock(rig->mutex);
        std::vector<bool> out;
        for (const auto& [on, at] : rig->said) {
            out.push_back(on);
        }
        return out;
    }
    std::vector<std::string> noted() {
        std::lock_guard<std::mutex> lock(notes_mutex);
        return notes;
    }
    template <class F>
    void with_rig(F&& f) {
        std::lock_guard<std::mutex> lock(rig->mutex);
        f(*rig);
    }

    std::shared_ptr<RigScript> rig = std::make_shared<RigScript>();
    std::atomic<int> changes{0};
    std::mutex notes_mutex;
    std::vector<std::string> notes;
};

TEST_F(RigWorkerTest, SaysEachWantedStateAndStatusFollows) {
    auto worker = start();
    EXPECT_TRUE(eventually([&] { return worker->status() == "Rig 127.0.0.1:4532: ready"; }));
    worker->want_ptt(true);
    EXPECT_TRUE(eventually([&] { return worker->status() == "Rig 127.0.0.1:4532: PTT on"; }));
    worker->want_ptt(false);
    EXPECT_TRUE(eventually([&] { return worker->status() == "Rig 127.0.0.1:4532: ready"; }));
    EXPECT_EQ(said(), (std::vector<bool>{true, false}));
    EXPECT_GE(changes.load(), 3);
    EXPECT_TRUE(noted().empty());
}

TEST_F(RigWorkerTest, WantsThatChangeDuringASlowAnswerSendOnlyTheNewest) {
    with_rig([](RigScript& r) { r.delay = 200ms; });
    auto worker = start();
    ASSERT_TRUE(eventually([&] { return worker->status().ends_with("ready"); }));
    worker->want_ptt(true);
    ASSERT_TRUE(eventually([&] { return said().size() == 1; }));
    // While "T 1" waits for its answer: off, on, off. Only the last counts.
    worker->want_ptt(false);
    worker->want_ptt(true);
    worker->want_ptt(false);
    EXPECT_TRUE(eventually([&] { return said().size() == 2; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(said(), (std::vector<bool>{true, false}));
}

TEST_F(RigWorkerTest, ErrorAnswerIsFollowedByT0AndNoT1UntilTheNextTransmission) {
    with_rig([](RigScript& r) { r.answer = "RPRT -9"; });
    auto worker = start();
    worker->want_ptt(true);
    EXPECT_TRUE(eventually([&] { return worker->status() == "Rig 127.0.0.1:4532: RPRT -9"; }));
    // "T 0" at once, refused too; once the rig takes commands again, "T 0" a RIG_RETRY later.
    EXPECT_TRUE(eventually([&] { return said().size() == 2; }));
    with_rig([](RigScript& r) { r.answer.reset(); });
    EXPECT_TRUE(eventually([&] { return worker->status().ends_with("ready"); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(said(), (std::vector<bool>{true, false, false})) << "T 1 again mid-transmission";
    // The next transmission, even one that starts before the worker saw this one end.
    worker->want_ptt(false);
    worker->want_ptt(true);
    EXPECT_TRUE(eventually([&] { return worker->status().ends_with("PTT on"); }));
    EXPECT_EQ(said(), (std::vector<bool>{true, false, false, true}));
    EXPECT_EQ(noted(), std::vector<std::string>{"Rig 127.0.0.1:4532: RPRT -9"});
}

TEST_F(RigWorkerTest, SilentRigIsToldT0OverANewConnectionOnceItAnswers) {
    with_rig([](RigScript& r) { r.delay = 5s; });
    auto worker = start();
    ASSERT_TRUE(eventually([&] { return worker->status().ends_with("ready"); }));
    worker->want_ptt(true);
    EXPECT_TRUE(eventually(
        [&] { return worker->status() == "Rig 127.0.0.1:4532: no answer within 1000 ms"; }));
    // The rig answers again: the worker reconnects and says "T 0" (the first retry may still
    // have met the silent rig).
    with_rig([](RigScript& r) { r.delay = 0ms; });
    EXPECT_TRUE(eventually([&] { return worker->status().ends_with("ready"); }, 5s));
    const std::vector<bool> sent = said();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_TRUE(sent.front());
    EXPECT_FALSE(sent.back());
    with_rig([](RigScript& r) { EXPECT_GE(r.connects, 2); });
}

TEST_F(RigWorkerTest, RefusedConnectionIsRetriedForTheNextTransmission) {
    with_rig([](RigScript& r) { r.connect_error = "Connection refused"; });
    auto worker = start();
    EXPECT_TRUE(
        eventually([&] { return worker->status() == "Rig 127.0.0.1:4532: Connection refused"; }));
    worker->want_ptt(true);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(said().empty());
    with_rig([](RigScript& r) { r.connect_error.reset(); });
    worker->want_ptt(false);
    worker->want_ptt(true);
    EXPECT_TRUE(eventually([&] { return worker->status().ends_with("PTT on"); }));
    EXPECT_EQ(noted(), std::vector<std::string>{"Rig 127.0.0.1:4532: Connection refused"});
}

TEST_F(RigWorkerTest, WayOutSaysT0WithAShortTimeout) {
    auto worker = start();
    worker->want_ptt(true);
    ASSERT_TRUE(eventually([&] { return worker->status().ends_with("PTT on"); }));
    worker.reset();
    EXPECT_EQ(said(), (std::vector<bool>{true, false}));

    // A rig that stopped answering mid-transmission holds the way out for the closing timeout at
    // most, beyond the command under way.
    rig = std::make_shared<RigScript>();
    worker = start();
    worker->want_ptt(true);
    ASSERT_TRUE(eventually([&] { return worker->status().ends_with("PTT on"); }));
    with_rig([](RigScript& r) { r.delay = 5s; });
    const Clock::time_point closing = Clock::now();
    worker.reset();
    EXPECT_LT(ms_between(closing, Clock::now()), RIG_CLOSING_TIMEOUT.count() + 100.0);
    EXPECT_EQ(said(), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace clatterbox
