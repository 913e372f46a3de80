// The reference table's liveness answers (script/value/references.h) with each thread's cache in
// between: a value that another thread ended, or whose address a new value took, never reads as
// alive to a thread that found it alive before; a value that lives on keeps its ticket.
#include "script/value/references.h"
#include "script/value/value.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

using value::Alive;
using value::LiveReferent;
using value::TicketOf;

TEST(ReferenceTable, CachedAnswersFollowEveryEnd) {
    auto target = std::make_unique<TVariable>();
    TVariable ref;
    ref = target.get(); // a REFERENCE, registered
    const uint64_t ticket = TicketOf(target.get());
    ASSERT_NE(ticket, 0u);
    EXPECT_EQ(TicketOf(target.get()), ticket);   // the same ticket while it lives
    EXPECT_EQ(LiveReferent(&ref), target.get()); // cached by this thread
    EXPECT_TRUE(Alive(target.get(), ticket));

    // Another thread ends it (the join orders the end before the next question).
    TVariable* raw = target.release();
    std::thread([raw] { delete raw; }).join();
    EXPECT_EQ(LiveReferent(&ref), nullptr);
    EXPECT_FALSE(Alive(raw, ticket));

    // A new value at some address: its ticket is new, the old one stays dead there.
    auto other = std::make_unique<TVariable>();
    const uint64_t second = TicketOf(other.get());
    EXPECT_NE(second, ticket);
    EXPECT_TRUE(Alive(other.get(), second));
    EXPECT_FALSE(Alive(other.get(), ticket));
    // Found alive on another thread, ended on this one: neither thread answers alive after.
    bool there = false;
    std::thread([&] { there = Alive(other.get(), second); }).join();
    EXPECT_TRUE(there);
    TVariable* kept = other.get();
    other.reset();
    std::thread([&] { there = Alive(kept, second); }).join();
    EXPECT_FALSE(there);
    EXPECT_FALSE(Alive(kept, second));
    EXPECT_FALSE(Alive(nullptr, second));
    EXPECT_FALSE(Alive(kept, 0));
}

} // namespace
